// The rich blocks of a reply drawn as the reply view draws them when it asks
// for rich blocks: a bar chart of two stacked series, a line chart and a pie,
// and, where the program has the web engine, an SVG and an HTML artifact and
// a Mermaid diagram.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace richblockscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Light and dark, into `output`; returns the failures.
int richBlockScreens(QQmlEngine& engine, const std::filesystem::path& output, const Grab& grab);

}  // namespace richblockscreens
