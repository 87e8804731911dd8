// Lets the loaded chat model design a new agent from a plain description: the
// chat request (fixed system prompt, a user prompt naming every key and
// ability, an optional JSON schema, no thinking) and the reading of the
// model's reply into a draft that the user reviews before anything is saved.
#pragma once

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentOptions.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {
class JSONValue;
struct ChatRequest;
}  // namespace EngineKit

namespace AgentKit::AgentBuilder {

class BuildError : public std::exception {
 public:
  enum class Kind { invalid, empty, noJSON };

  static BuildError invalid(std::vector<std::string> problems) { return {Kind::invalid, std::move(problems)}; }
  static BuildError empty() { return {Kind::empty, {}}; }
  static BuildError noJSON() { return {Kind::noJSON, {}}; }

  Kind kind() const { return kind_; }
  // The schema problems of `invalid`, in the validator's order.
  const std::vector<std::string>& problems() const { return problems_; }
  // The text shown to the user.
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const BuildError& other) const { return kind_ == other.kind_ && problems_ == other.problems_; }

 private:
  BuildError(Kind kind, std::vector<std::string> problems);
  Kind kind_;
  std::vector<std::string> problems_;
  std::string text_;
};

inline constexpr std::string_view systemPrompt =
    "You design helper agents for a private, local AI app. You answer with one JSON object and nothing else.";
inline constexpr std::size_t maxDescriptionCharacters = 2000;
inline constexpr std::size_t starterCount = 4;
inline constexpr double temperature = 0.3;
inline constexpr std::int64_t maxTokens = 1500;
inline constexpr std::string_view schemaName = "agent";
inline constexpr std::size_t maxDescriptionLength = 160;

// The short hint of each ability that the user prompt lists.
std::string_view abilityHint(AgentAbility ability);

// The schema the engine may hold the model to (every key required, no others),
// and the lenient one every reply is checked against. Built once.
const EngineKit::JSONValue& requestSchema();
const EngineKit::JSONValue& replySchema();

std::string prompt(std::string_view description);
EngineKit::ChatRequest request(std::string model, std::string_view description, bool useSchema);

// The model's whole reply as a draft; throws BuildError.
AgentDraft parse(std::string_view reply);
// The common faults of a hand-written object mended: bare values quoted,
// missing commas added, strings and brackets closed. Never fails.
std::string repair(std::string_view text);
// Any name as a valid agent name ("my-agent" when nothing usable is left).
std::string cleanName(std::string_view name);

}  // namespace AgentKit::AgentBuilder
