// The values the agent editors pass around: the error every agent operation
// refuses with, what an agent costs in context before the user types, and the
// request that opens the agent editor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/prompt/PromptBudget.hpp>

namespace Orvane {

// A refusal of an agent operation; the text is shown to the person as it is.
class AgentEditorError : public std::runtime_error {
 public:
  explicit AgentEditorError(const std::string& message) : std::runtime_error(message) {}
};

// What an agent takes of a model's context window.
struct AgentContextCost {
  AgentKit::PromptBudget budget;
  std::int64_t contextLength = 0;
  bool exact = false;  // every count came from the engine's tokenizer
  bool operator==(const AgentContextCost&) const = default;
};

// The context window assumed without a loaded chat model.
inline constexpr std::int64_t assumedContextLength = 16384;
// The longest agent file, in UTF-8 bytes.
inline constexpr std::size_t maxAgentFileBytes = 65536;

// The templates of a resource file; none when it is missing or malformed.
std::vector<AgentKit::AgentTemplate> readAgentTemplates(const std::optional<std::filesystem::path>& resource);

// A shared agent file: refused over 1,179,648 bytes before it is read, then
// decoded, and refused when its agent has no instructions. Throws
// AgentPackage::PackageError or the file system's error.
AgentKit::AgentPackage readAgentPackage(const std::filesystem::path& file);

// The first free name for `name` among `taken`: the name itself, else its
// first 37 characters with -2 … -99; the name unchanged when all are taken.
std::string freeAgentName(const std::string& name, const std::vector<std::string>& taken);

// The request that opens the agent editor: an agent with a file, a new agent
// prepared elsewhere (a template, an opened file, a model's draft), or a new
// agent from the editor's own starting values.
struct EditedAgent {
  struct Drafted {
    AgentKit::AgentDraft draft;
    std::string base;  // the text the draft was made from; empty for none
    std::optional<AgentKit::AgentPackage> package;
  };
  struct New {};

  std::variant<AgentKit::CustomAgent, Drafted, New> value;

  static EditedAgent existing(AgentKit::CustomAgent agent) { return {std::move(agent)}; }
  static EditedAgent drafted(AgentKit::AgentDraft draft, std::string base = {},
                             std::optional<AgentKit::AgentPackage> package = std::nullopt) {
    return {Drafted{std::move(draft), std::move(base), std::move(package)}};
  }
  static EditedAgent blank() { return {New{}}; }

  const AgentKit::CustomAgent* agent() const { return std::get_if<AgentKit::CustomAgent>(&value); }
  const Drafted* draft() const { return std::get_if<Drafted>(&value); }
  bool isNew() const { return std::holds_alternative<New>(value); }

  // An agent's file path; a new or drafted request begins with a NUL
  // character, so it never equals a path.
  std::string id() const;
};

}  // namespace Orvane
