// What the message composer lists while the user types: the "@" mention
// being typed and the rows that can complete it, the custom commands of the
// active project and of the user, and the label of a custom agent in the
// composer's agent menu.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/commands/CustomCommand.hpp>

namespace AgentKit {
class CustomAgent;
}

namespace Orvane {

class AppState;

// One row that can complete an "@" mention: what it shows, and the text that
// replaces the mention when it is chosen. `symbol` names the row's icon.
struct MentionCandidate {
  std::string label;
  std::string detail;
  std::string token;
  std::string symbol;
  bool operator==(const MentionCandidate&) const = default;
};

// The mention being typed at the end of the text: the rest of the last
// whitespace-separated piece after its leading "@" (possibly empty). None
// when that piece does not begin with "@", or when its rest holds ":" (a
// finished reference) unless it begins with "given:" in any case.
std::optional<std::string> mentionQuery(std::string_view text);

// The folder of the active project; none without one.
std::optional<std::filesystem::path> activeProjectRoot(const AppState& state);

// The custom commands the send path expands and the composer offers: the
// user's commands folder and the active project's folder, and the other
// tools' folders whose skill sources are switched on, with the built-in
// command words reserved. Built afresh on each call.
AgentKit::CustomCommandLibrary composerCommandLibrary(const AppState& state);

// "name — description (tools[, model: model])".
std::string agentMenuLabel(const AgentKit::CustomAgent& agent);

// The listing that "/agent" alone shows, for the agents in library order.
std::string agentListText(const std::vector<AgentKit::CustomAgent>& agents);

// The notice while plan mode is on.
inline constexpr std::string_view planModeNotice =
    "Plan mode is on: the agent can look but not change anything. It will answer with a plan for you to approve.";

}  // namespace Orvane
