// The starters step with the shipped starter agents, all switched on, and
// after an add that failed for one of them.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace startersscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each screen light and dark into `output`; returns the failures.
int startersScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                    const Grab& grab);

}  // namespace startersscreens
