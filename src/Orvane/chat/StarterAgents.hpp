// Starter agents: the ordered starter templates and the agent library whose
// names the composer offers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>

namespace Orvane {

class AppState;

// The starters of a templates resource ("agent-templates.json"), in starter
// order; empty when it is missing or unreadable.
std::vector<AgentKit::AgentTemplate> starterTemplates(const std::optional<std::filesystem::path>& resource);

// The agents "/agent" and the composer offer: the application's agents folder,
// with the project root and sources of the command library built now.
AgentKit::CustomAgentLibrary composerAgentLibrary(const AppState& state);

}  // namespace Orvane
