// Where skills live and what they say: skills are discovered afresh on every
// call in up to six folders, filtered by the user's enabled sources and
// disabled names, and read whole for the agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/agents/AgentSkill.hpp>

namespace AgentKit {

struct SkillFileHeader {
  std::string name;
  std::string description;
  std::vector<std::string> allowedTools;
  bool operator==(const SkillFileHeader&) const = default;
};

class SkillRegistry {
 public:
  static constexpr std::size_t listingCharacterBudget = 6000;

  struct Listing {
    std::string text;  // empty when no skill is listed
    std::int64_t estimatedTokens = 0;
    bool wasTruncated = false;
    bool operator==(const Listing&) const = default;
  };

  struct Configuration {
    std::filesystem::path orvaneSkillsURL;
    std::optional<std::filesystem::path> projectRoot;
    std::filesystem::path homeURL;
    std::set<AgentSkill::Source> enabledSources;
    std::set<std::string> disabledSkillNames;
    std::optional<std::filesystem::path> bundledSkillsURL;
    bool operator==(const Configuration&) const = default;
  };

  explicit SkillRegistry(Configuration configuration) : configuration(std::move(configuration)) {}
  Configuration configuration;

  // Every discovered skill, a name taken once among enabled sources (the
  // first root in precedence order wins), sorted by name.
  std::vector<AgentSkill> allSkills() const;
  // The skills of enabled sources that the user did not switch off.
  std::vector<AgentSkill> skills() const;
  // The read_skill text of the first enabled skill whose name matches
  // without regard to case, or nothing.
  std::optional<std::string> readSkill(std::string_view name) const;
  // The same text with a note naming the skill's allowed tools that are among
  // the unavailable tool names (compared trimmed of spaces and tabs).
  std::optional<std::string> readSkill(std::string_view name, const std::set<std::string>& unavailableTools) const;
  // The skills index of the system prompt: one line per enabled skill,
  // leaving out skills whose allowed tools are all unavailable, cut before
  // 6,000 characters with a line that points at list_skills.
  Listing promptListing(const std::function<bool(std::string_view)>& isUnavailable) const;

  static SkillFileHeader parseSkillFile(std::string_view text, std::string_view fallbackName);
  static std::string skillBody(std::string_view text);
  static std::optional<std::string> firstParagraph(std::string_view text);
  static std::vector<AgentSkill> scanSkills(const std::filesystem::path& root, AgentSkill::Source source);
};

}  // namespace AgentKit
