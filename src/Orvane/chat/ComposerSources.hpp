// What the message composer lists while the user types: the "@" mention
// being typed and the rows that can complete it, the custom commands of the
// active project and of the user, and the label of a custom agent in the
// composer's agent menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The custom commands the composer offers: the user's commands folder, the
// active project's folder, the home folder's other tools, every source, with
// the built-in command words reserved.
AgentKit::CustomCommandLibrary composerCommandLibrary(const AppState& state);

// "name — description (tools[, model: model])".
std::string agentMenuLabel(const AgentKit::CustomAgent& agent);

}  // namespace Orvane
