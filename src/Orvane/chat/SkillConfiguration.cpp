/*
 * Gathers what a skill registry needs from the application state into one value. The caller's
 * project root is taken when given and the active project's otherwise, while the folders, enabled
 * sources and disabled names come from the state and its settings.
 */
#include <Orvane/chat/SkillConfiguration.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/ComposerSources.hpp>

namespace Orvane {

AgentKit::SkillRegistry::Configuration skillConfiguration(const AppState& state,
                                                          const std::optional<std::filesystem::path>& projectRoot) {
  const AppSettings& s = state.settings();
  const auto& disabled = s.skillDisabledNames();
  return AgentKit::SkillRegistry::Configuration{
      .orvaneSkillsURL = state.skillsFolder(),
      .projectRoot = projectRoot ? projectRoot : activeProjectRoot(state),
      .homeURL = state.homeFolder,
      .enabledSources = s.enabledSkillSources(),
      .disabledSkillNames = {disabled.begin(), disabled.end()},
      .bundledSkillsURL = AgentKit::SkillRegistry::Configuration::defaultBundledSkillsURL(),
  };
}

}  // namespace Orvane
