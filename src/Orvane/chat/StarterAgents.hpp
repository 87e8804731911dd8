// Starter agents and saving agent files: the ordered starter templates, the
// agent library whose names the composer offers, and the error a save of an
// agent file refuses with.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>

namespace Orvane {

class AppState;

// The starters of a templates resource ("agent-templates.json"), in starter
// order; empty when it is missing or unreadable.
std::vector<AgentKit::AgentTemplate> starterTemplates(const std::optional<std::filesystem::path>& resource);

// The application's agents folder, the home folder and the active project.
AgentKit::CustomAgentLibrary composerAgentLibrary(const AppState& state);

// What a save of an agent file refuses; the text is the person's.
class AgentSaveError : public std::runtime_error {
 public:
  enum class Kind { badName, nameTaken, noInstructions, tooLarge };
  AgentSaveError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace Orvane
