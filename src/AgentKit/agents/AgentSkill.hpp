// Where the agent's skills are found. The raw value of a source is also the
// label the settings show and store.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <OrvaneCore/RawValueEnum.hpp>

namespace AgentKit {

struct AgentSkill {
  enum class Source { orvaneGlobal, projectAgents, claudeGlobal, projectClaude, codexGlobal, bundled };

  static constexpr std::array<Source, 6> allSources{Source::orvaneGlobal,  Source::projectAgents, Source::claudeGlobal,
                                                    Source::projectClaude, Source::codexGlobal,   Source::bundled};

  // The sources that belong to this application (on by default), as opposed
  // to the folders of other agent tools.
  static constexpr bool isOwn(Source s) {
    return s == Source::orvaneGlobal || s == Source::projectAgents || s == Source::bundled;
  }
};

}  // namespace AgentKit

template <>
struct OrvaneCore::RawValues<AgentKit::AgentSkill::Source> {
  using K = AgentKit::AgentSkill::Source;
  static constexpr std::string_view typeName = "Source";
  static constexpr std::array<std::pair<K, std::string_view>, 6> table{{
      {K::orvaneGlobal, "Orvane"},
      {K::projectAgents, "Project (.agents)"},
      {K::claudeGlobal, "Claude (~/.claude)"},
      {K::projectClaude, "Project (.claude)"},
      {K::codexGlobal, "Codex (~/.codex)"},
      {K::bundled, "Built in"},
  }};
};
