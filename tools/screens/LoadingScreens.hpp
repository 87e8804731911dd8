// The screens of loading a model (the load sheet and the engine settings
// page), rendered with fixture data of their own.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace loadingscreens {

// Grabs a window into a picture file; false when that fails.
using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each screen light and dark into `output`; returns the failures.
int loadingScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                   const Grab& grab);

}  // namespace loadingscreens
