// An agent definition file: Markdown with an optional front matter between
// two "---" lines. The reader never fails and keeps every line; the writer
// changes only the lines of keys whose values changed, so comments, keys of
// other agent tools and hand-made layouts survive an edit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct AgentFile {
  struct Entry {
    std::optional<std::string> key;  // lower-cased; absent for comments, blanks and stray lines
    std::vector<std::string> lines;  // raw, the key line first, then its continuation lines
    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> entries;
  std::string body;

  AgentFile() = default;
  explicit AgentFile(std::string_view text);

  // The raw value of the last entry of the key: the inline value, a dash list
  // joined with ", ", or a folded block scalar. Absent when empty.
  std::optional<std::string> value(std::string_view key) const;
  // The raw value with quotes removed from both ends; absent when empty.
  std::optional<std::string> string(std::string_view key) const;
  // "yes", "true" or "on" in any letter case and quoting.
  bool flag(std::string_view key) const;

  // Items of a raw value: a JSON array of strings, or comma-separated items
  // where quotes keep commas inside an item.
  static std::vector<std::string> list(std::string_view value);
  // Tool names of a `tools` value: commas and white space separate them, and
  // another agent tool's names (Read, Bash, ...) become this system's names.
  static std::vector<std::string> toolList(std::string_view value);
  // A model name; absent for names of another agent tool's models.
  static std::optional<std::string> modelName(const std::optional<std::string>& value);
  // Lower-case tool names of another agent tool and the names they stand for.
  static const std::map<std::string, std::string, std::less<>>& toolAliases();

  // Sets the key to a one-line value (line breaks become spaces), or removes
  // every entry of the key when the value is absent or blank.
  void set(std::string_view key, const std::optional<std::string>& value);

  // The file text: fences and front matter when there are lines, then the body
  // ending with a line break.
  std::string text() const;

  bool operator==(const AgentFile&) const = default;
};

}  // namespace AgentKit
