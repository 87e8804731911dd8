// The message composer's screens: its banners and chips, its suggestion
// list, and a coding session's agent controls, each prepared on the root
// state the screens share (and reset by the next one).
#pragma once

#include <filesystem>

namespace Orvane {
class AppState;
}
namespace OrvaneViews {
class MainWindowModel;
}

namespace ComposerScreens {

void banners(Orvane::AppState& state);
void suggestions(Orvane::AppState& state);
void typeSlash(OrvaneViews::MainWindowModel& model);
void agentControls(Orvane::AppState& state, const std::filesystem::path& home);
// Ends the agent session the screens made; before the main executor's last run.
void shutDown(Orvane::AppState& state);

}  // namespace ComposerScreens
