// Where skills live and what they say: skills are discovered afresh on every
// call in up to six folders, filtered by the user's enabled sources and
// disabled names, and read whole for the agent; skills are saved and deleted
// only in the application's own skills folder.
#pragma once

#include <cstdint>
#include <exception>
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

// A refusal of save or delete: domain "SkillRegistry", codes 1 to 3.
class SkillRegistryError : public std::exception {
 public:
  static constexpr std::string_view domain = "SkillRegistry";
  SkillRegistryError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

class SkillRegistry {
 public:
  static constexpr std::size_t listingTokenBudget = 1500;
  static constexpr std::size_t listingCharacterBudget = 6000;
  // A larger SKILL.md is skipped like an unreadable one.
  static constexpr std::uintmax_t maxSkillFileBytes = 1u << 20;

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

    // The "Skills" folder installed beside the program, when it exists.
    static std::optional<std::filesystem::path> defaultBundledSkillsURL();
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
  // The same, ending with a note that names the skill's allowed tools this
  // session lacks (listed in `lacking`, or for which the predicate is true).
  std::optional<std::string> readSkill(std::string_view name, const std::set<std::string>& lacking) const;
  std::optional<std::string> readSkill(std::string_view name,
                                       const std::function<bool(std::string_view)>& isToolUnavailable) const;
  // The skills index of the system prompt: one line per enabled skill,
  // leaving out skills whose allowed tools are all unavailable, cut before
  // 6,000 characters with a line that points at list_skills.
  Listing promptListing(const std::function<bool(std::string_view)>& isUnavailable) const;

  // Writes `content` as the SKILL.md of the folder named by the sanitised
  // name inside the application's skills folder and returns its path.
  // Throws SkillRegistryError (1: no usable name; 3: the folder leads
  // outside the skills folder) or the file system's error.
  std::filesystem::path save(std::string_view name, std::string_view content) const;
  // Removes a skill of the application's own folder with everything in it.
  // Throws SkillRegistryError (2: another source; 3: outside the skills
  // folder, a link included) or the file system's error.
  void deleteSkill(const AgentSkill& skill) const;

  // Lower-cased; letters, numbers, "-" and "_" kept, anything else "-";
  // "-" trimmed from both ends. Nothing when empty.
  static std::optional<std::string> sanitizedSkillName(std::string_view name);
  static SkillFileHeader parseSkillFile(std::string_view text, std::string_view fallbackName);
  static std::string skillBody(std::string_view text);
  static std::optional<std::string> firstParagraph(std::string_view text);
  static std::vector<AgentSkill> scanSkills(const std::filesystem::path& root, AgentSkill::Source source);
};

}  // namespace AgentKit
