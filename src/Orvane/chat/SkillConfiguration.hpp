// The skill registry's folders and switches as the application state holds
// them now: the application's own skills folder, a project's folder, the home
// folder's other tools, the bundled skills and the user's choices.
#pragma once

#include <filesystem>
#include <optional>

#include <AgentKit/skills/SkillRegistry.hpp>

namespace Orvane {

class AppState;

// `projectRoot` wins over the active project's folder; without either the
// configuration has no project folder. Built afresh on each call.
AgentKit::SkillRegistry::Configuration skillConfiguration(
    const AppState& state, const std::optional<std::filesystem::path>& projectRoot = std::nullopt);

}  // namespace Orvane
