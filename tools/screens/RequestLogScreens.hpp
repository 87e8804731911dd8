// The developer page's request log sheet, open over the settings window,
// with requests of several models and statuses, and empty; rendered with a
// root state of its own.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace requestlogscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Light and dark into `output`; returns the failures.
int requestLogScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                      const Grab& grab);

}  // namespace requestlogscreens
