// The help window's screens, rendered with a root state of their own.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace helpscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// The window on a topic, on a search that finds nothing and on the
// shortcuts page, light and dark, into `output`; returns the failures.
int helpScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                const Grab& grab);

}  // namespace helpscreens
