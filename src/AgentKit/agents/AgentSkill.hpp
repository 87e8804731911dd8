// A skill: a folder holding SKILL.md (a short front matter and Markdown
// instructions) and its supporting files; and where skills are found. The raw
// value of a source is also the label the settings show and store.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>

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

  std::string name;         // from the front matter, else the folder's name
  std::string description;  // when to use the skill
  std::vector<std::string> allowedTools;
  Source source = Source::orvaneGlobal;
  std::filesystem::path directoryURL;
  std::filesystem::path skillFileURL;
  std::vector<std::string> supportingFiles;  // the folder's other entries, sorted

  // The source's raw value, "::" and the name.
  std::string id() const;

  bool operator==(const AgentSkill&) const = default;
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

inline std::string AgentKit::AgentSkill::id() const { return std::string(OrvaneCore::rawValue(source)) + "::" + name; }
