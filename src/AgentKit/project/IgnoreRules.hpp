// Which files and folders of a project the agent's file tools leave out: a
// few built-in patterns and the project's own ".gitignore" and ".orvaneignore"
// files, in the root and in every folder below it (a subset of the gitignore
// format, matched ignoring case and Unicode normalisation). A plain value: a
// walker copies it, adds the rules of the folder it enters and hands the copy
// down.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/text/Glob.hpp>

namespace AgentKit {

class IgnoreRules {
 public:
  struct Rule {
    std::string base;  // folder of the ignore file, relative to the root; empty for the root
    OrvaneCore::Glob glob;
    bool negated = false;
    bool directoryOnly = false;
    bool anchored = false;
    bool operator==(const Rule&) const = default;
  };

  static constexpr std::array<const char*, 8> builtInPatterns{
      ".git/", "node_modules/", ".build/", "DerivedData/", "__pycache__/", ".DS_Store", ".venv/", ".swiftpm/"};
  static constexpr std::array<const char*, 2> ignoreFileNames{".gitignore", ".orvaneignore"};
  // Larger ignore files are skipped: every rule is tried for every path.
  static constexpr std::size_t maxIgnoreFileBytes = 4 * 1024 * 1024;

  // The built-in patterns only.
  IgnoreRules();
  // The built-in patterns, then the ignore files of the project's top.
  explicit IgnoreRules(const std::filesystem::path& root);

  const std::vector<Rule>& rules() const { return rules_; }

  // Adds the ignore files of `folder` (relative to `root`, empty for the top).
  // Files that are missing, not regular files, reached through a link, too
  // large or not UTF-8 are skipped.
  void addIgnoreFiles(std::string_view folder, const std::filesystem::path& root);
  void add(std::string_view contents, std::string_view base);
  void addLine(std::string_view line, std::string_view base);

  // Whether the rules ignore this very path (relative to the root).
  bool matches(std::string_view path, bool isDirectory) const;
  // Whether the path or a folder above it is ignored.
  bool isIgnored(std::string_view path, bool isDirectory) const;

  bool operator==(const IgnoreRules&) const = default;

 private:
  std::vector<Rule> rules_;
};

}  // namespace AgentKit
