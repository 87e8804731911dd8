/*
 * Turns ignore files into an ordered list of rules and decides whether a path is left out.
 * addIgnoreFiles reads a folder's files, and add splits the text for addLine, which appends at
 * most one rule per line. In matches the last rule that hits decides, so order carries meaning:
 * the built-in patterns come first, and a folder's rules must be added after those of its parents.
 * isIgnored applies matches to the folders above a path as well.
 */
#include <AgentKit/project/IgnoreRules.hpp>

#include <AgentKit/project/ConfinedFiles.hpp>

#include <textcoding/UTF8.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <fcntl.h>

namespace AgentKit {

namespace {

// Line breaks: LF, VT, FF, CR, CR LF, NEL, LS and PS.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t breakLength = 0;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f')
      breakLength = 1;
    else if (c == '\r')
      breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      breakLength = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      breakLength = 3;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

IgnoreRules::IgnoreRules() {
  for (const char* pattern : builtInPatterns) addLine(pattern, "");
}

IgnoreRules::IgnoreRules(const std::filesystem::path& root) : IgnoreRules() { addIgnoreFiles("", root); }

void IgnoreRules::addIgnoreFiles(std::string_view folder, const std::filesystem::path& root) {
  sys::FileDescriptor top{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!top.valid()) return;
  for (const char* name : ignoreFileNames) {
    std::string relative = folder.empty() ? std::string(name) : std::string(folder) + "/" + name;
    auto read = readRegularFile(top.get(), relative, maxIgnoreFileBytes);
    // A cut file could end in half a pattern that ignores far more than meant, so none of it is
    // used.
    if (!read || !read->complete) continue;
    std::string_view text = read->bytes;
    // Left in place, the byte order mark would become part of the first pattern.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!textcoding::isValidUTF8(text)) continue;
    add(text, folder);
  }
}

void IgnoreRules::add(std::string_view contents, std::string_view base) {
  for (auto line : lines(contents)) addLine(line, base);
}

void IgnoreRules::addLine(std::string_view line, std::string_view base) {
  while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
  if (line.empty() || line.starts_with("#")) return;
  const bool negated = line.starts_with("!");
  if (negated || line.starts_with("\\!") || line.starts_with("\\#")) line.remove_prefix(1);
  const bool directoryOnly = line.ends_with("/");
  if (directoryOnly) line.remove_suffix(1);
  if (line.empty()) return;
  // The closing "/" is gone by now, so "build/" stays unanchored and matches at any depth, while
  // "src/gen/" is tied to its base.
  bool anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with("/")) {
    line.remove_prefix(1);
    anchored = true;
  }
  if (line.starts_with("**/") && line.substr(3).find('/') == std::string_view::npos) {
    line.remove_prefix(3);
    anchored = false;
  }
  if (line.empty()) return;
  rules_.push_back(Rule{std::string(base), OrvaneCore::Glob(std::string(line)), negated, directoryOnly, anchored});
}

bool IgnoreRules::matches(std::string_view path, bool isDirectory) const {
  bool ignored = false;
  std::string normalizedPath;
  bool normalized = false;
  for (const auto& rule : rules_) {
    if (rule.directoryOnly && !isDirectory) continue;
    std::string_view subject = path;
    if (!rule.base.empty()) {
      if (!normalized) {
        normalizedPath = OrvaneCore::Glob::normalize(path);
        normalized = true;
      }
      // The added "/" keeps a rule from "src" off "src2/a.txt"; for "src/a.txt" the subject
      // becomes "a.txt".
      auto base = OrvaneCore::Glob::normalize(rule.base) + "/";
      if (!std::string_view(normalizedPath).starts_with(base)) continue;
      subject = std::string_view(normalizedPath).substr(base.size());
    }
    if (subject.empty()) continue;
    bool hit;
    if (rule.anchored) {
      hit = rule.glob.matchesPath(subject);
    } else {
      auto parts = sys::pathPieces(subject);
      hit = rule.glob.matchesName(parts.empty() ? subject : parts.back());
    }
    // With "*.log" and then "!keep.log", the result for "keep.log" turns true and then back to
    // false.
    if (hit) ignored = !rule.negated;
  }
  return ignored;
}

// For "a/b/c.txt" it tests "a" and "a/b" as folders, then the full path. The first ignored prefix
// ends the walk, so a "!" rule can't bring back a file below an ignored folder.
bool IgnoreRules::isIgnored(std::string_view path, bool isDirectory) const {
  auto parts = sys::pathPieces(path);
  std::string prefix;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) prefix += '/';
    prefix += parts[k];
    if (matches(prefix, k + 1 < parts.size() || isDirectory)) return true;
  }
  return false;
}

}  // namespace AgentKit
