// The inspector panel, rendered by orvane-screens with every card filled: in
// code mode (project, changes, files and the power cards) and in chat mode
// (memories, model, preset, prompt, this chat's settings, live, hardware).
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace OrvaneScreens {

int renderInspectorScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                           const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace OrvaneScreens
