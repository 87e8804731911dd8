// The ready-made agents offered at first start: which templates they are, a
// short summary of what an agent may touch (its folder and its abilities,
// the stronger ones marked), and the "Not for:" note of a description.
#pragma once

#include <AgentKit/agents/AgentOptions.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct AgentTemplate;

namespace StarterAgents {

inline constexpr std::array<std::string_view, 4> ids{"notes", "researcher", "coder", "planner"};

struct Access {
  std::string title;
  std::string symbol;     // the name of the symbol shown before the title
  bool isStrong = false;  // changing files, the web, commands, connected apps
  bool operator==(const Access&) const = default;
};

// The folder row first, then one row per ability the agent is left with.
std::vector<Access> access(const AgentOptions& options);
// The text of the last line that begins "Not for:" (any capitals), with a
// capital first letter; nothing when that line has no text or there is none.
std::optional<std::string> notFor(std::string_view description);
// For each id in order, the first template of that exact name.
std::vector<AgentTemplate> offered(const std::vector<AgentTemplate>& templates);

}  // namespace StarterAgents
}  // namespace AgentKit
