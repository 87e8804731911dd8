// The empty states in the main window, rendered with fixture data of their
// own: no model, a ready chat with its tip, a private chat, an agent's chat
// with starters, and code mode without and with a project.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace emptystatescreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each screen light and dark into `output`; returns the failures.
int emptyStateScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                      const Grab& grab);

}  // namespace emptystatescreens
