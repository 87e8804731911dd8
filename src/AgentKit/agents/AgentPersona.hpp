// A custom agent as a running session uses it: what goes into the model's
// instructions, which tool calls may run and the text a refused call gets.
// Also AgentModelMatch, which tells which installed model an agent's model
// name means.
#pragma once

#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/tools/ToolRules.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct AgentPersona {
  static constexpr std::size_t maxInstructions = 8000;  // user-perceived characters
  static constexpr std::size_t maxDescription = 200;

  std::string name;
  std::string instructions;
  std::optional<std::vector<std::string>> tools;  // names, or patterns ending in "*"
  std::string description;
  std::optional<std::string> model;
  ToolRules approvals;
  std::optional<std::vector<std::string>> knowledge;
  bool autoSpeak = false;
  AgentOptions options;

  // Cuts the instructions to 8,000 and the description to 200 characters.
  AgentPersona(std::string name, std::string_view instructions, std::optional<std::vector<std::string>> tools,
               std::string_view description, std::optional<std::string> model, ToolRules approvals,
               std::optional<std::vector<std::string>> knowledge, bool autoSpeak, AgentOptions options);

  bool allowsTool(std::string_view tool) const;
  std::string instructionsPrompt() const;
  std::string refusal(std::string_view tool) const;

  bool operator==(const AgentPersona&) const = default;
};

struct AgentModelMatch {
  enum class Kind { one, several, none };
  Kind kind = Kind::none;
  std::vector<std::size_t> indices;  // one index for `one`, ascending for `several`

  static AgentModelMatch one(std::size_t index) { return {Kind::one, {index}}; }
  static AgentModelMatch several(std::vector<std::size_t> indices) { return {Kind::several, std::move(indices)}; }
  static AgentModelMatch none() { return {}; }

  // The text without spaces, "-", "_" and ".".
  static std::string normalized(std::string_view text);
  // `candidates` holds, for each installed model, the names it may be called
  // by. Exact normalized names win; only without one are substrings tried.
  static AgentModelMatch match(std::string_view name, const std::vector<std::vector<std::string>>& candidates);

  bool operator==(const AgentModelMatch&) const = default;
};

}  // namespace AgentKit
