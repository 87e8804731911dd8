// The agent editor for a new agent and for an existing one (with earlier
// versions, starters and its context cost, and with a version compared), and
// the new-agent sheet with the shipped templates while a model drafts.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace agenteditorscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each screen light and dark into `output`; returns the failures.
int agentEditorScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                       const Grab& grab);

}  // namespace agenteditorscreens
