/*
 * Splits an agent's text into the settings between two fence lines and the body after them, and
 * writes both back. Settings are held as an ordered list of entries with their raw lines, so
 * comments, unknown keys and spacing survive a round trip until set touches a key. Values are
 * worked out from those lines on each call: string and flag build on value, while list, toolList
 * and modelName interpret a text that the caller has already fetched. When a key occurs more than
 * once, the last entry counts, for reading and for writing.
 */
#include <AgentKit/agents/AgentFile.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace AgentKit {

namespace T = DefinitionText;

AgentFile::AgentFile(std::string_view text) {
  auto folded = T::replaceAll(std::string(text), "\r\n", "\n");
  auto lines = T::splitLines(folded);
  std::size_t closing = 0;
  if (!lines.empty() && T::isFence(lines[0])) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (T::isFence(lines[i])) {
        closing = i;
        break;
      }
  }
  if (closing == 0) {
    body = std::move(folded);
    return;
  }
  for (std::size_t i = 1; i < closing; ++i) {
    std::string line(lines[i]);
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // Indented lines and "- " items belong to the key above: `tools:` followed by `- read` and `-
    // grep` becomes one entry of three lines. With no key directly above, the line is handled as
    // one of its own.
    bool dashItem = T::trimSpacesAndTabs(line).substr(0, 2) == "- ";
    if ((indented || dashItem) && !entries.empty() && entries.back().key) {
      entries.back().lines.push_back(std::move(line));
      continue;
    }
    auto colon = line.find(':');
    // Comments and lines without a colon are kept word for word without a key, so text() can
    // return them in place.
    if (colon == std::string::npos || line[0] == '#') {
      entries.push_back({std::nullopt, {std::move(line)}});
      continue;
    }
    // The key is lower-cased for lookups, while the stored line keeps its spelling.
    auto key = OrvaneCore::TextUnits::lowercased(T::trimSpacesAndTabs(std::string_view(line).substr(0, colon)));
    if (key.empty())
      entries.push_back({std::nullopt, {std::move(line)}});
    else
      entries.push_back({std::move(key), {std::move(line)}});
  }
  body = T::join(lines, "\n", closing + 1);
  // Drops one blank line between the closing fence and the body.
  if (!body.empty() && body[0] == '\n') body.erase(0, 1);
}

std::optional<std::string> AgentFile::value(std::string_view key) const {
  auto wanted = OrvaneCore::TextUnits::lowercased(key);
  const Entry* entry = nullptr;
  // Runs on without a break so that the last duplicate wins, the entry that set also rewrites.
  for (const auto& e : entries)
    if (e.key && *e.key == wanted) entry = &e;
  if (!entry || entry->lines.empty()) return std::nullopt;
  std::string_view first = entry->lines[0];
  // Only the first colon separates, so `model: a:b` has the value "a:b".
  auto colon = first.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string inlineValue(T::trimSpacesAndTabs(first.substr(colon + 1)));
  std::vector<std::string> continuation;
  for (std::size_t i = 1; i < entry->lines.size(); ++i) {
    auto line = T::trimSpacesAndTabs(entry->lines[i]);
    if (!line.empty()) continuation.emplace_back(line);
  }
  std::string result;
  // Continuation lines decide the form. If all start with "-", they are list items and `- read`,
  // `- grep` give "read, grep", whatever follows the colon. Otherwise text after the colon wins,
  // unless it is a block marker such as "|", in which case the lines are joined with spaces.
  if (continuation.empty()) {
    result = inlineValue;
  } else if (std::all_of(continuation.begin(), continuation.end(), [](const auto& l) { return l[0] == '-'; })) {
    std::vector<std::string> items;
    for (const auto& l : continuation) items.emplace_back(T::trimSpacesAndTabs(std::string_view(l).substr(1)));
    result = T::join(items, ", ");
  } else if (!inlineValue.empty() && inlineValue != "|" && inlineValue != ">" && inlineValue != "|-" &&
             inlineValue != ">-") {
    result = inlineValue;
  } else {
    result = T::join(continuation, " ");
  }
  // A key with nothing after it counts as missing, so callers have one case to handle.
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> AgentFile::string(std::string_view key) const {
  auto raw = value(key);
  if (!raw) return std::nullopt;
  auto stripped = T::trimCharacters(*raw, "\"'");
  if (stripped.empty()) return std::nullopt;
  return std::string(stripped);
}

// A missing key and any word other than yes, true or on both mean false. The second trim also
// removes spaces inside the quotes, as in `" yes "`.
bool AgentFile::flag(std::string_view key) const {
  auto text = string(key);
  if (!text) return false;
  auto word = OrvaneCore::TextUnits::lowercased(T::trimCharacters(*text, "\"' "));
  return word == "yes" || word == "true" || word == "on";
}

std::vector<std::string> AgentFile::list(std::string_view value) {
  auto text = T::trimSpacesAndTabs(value);
  if (!text.empty() && text[0] == '[') {
    // Tried as JSON first, where quoting and escapes are exact. `[web, code]` is not JSON, so it
    // loses its brackets and goes through the comma split below.
    auto parsed = jsontext::parseOrDiscarded(text);
    if (!parsed.is_discarded() && parsed.is_array()) {
      std::vector<std::string> items;
      for (const auto& element : parsed) {
        if (!element.is_string()) continue;
        auto item = T::trimWhitespace(element.get_ref<const std::string&>());
        if (!item.empty()) items.emplace_back(item);
      }
      return items;
    }
    if (text.size() >= 2 && text.back() == ']') text = text.substr(1, text.size() - 2);
  }
  std::vector<std::string> raw;
  std::string current;
  char openQuote = 0;
  for (char c : text) {
    if (openQuote) {
      if (c == openQuote)
        openQuote = 0;
      else
        current += c;
      continue;
    }
    // A quote opens only at the start of an item, so the apostrophe in `chef's notes` stays plain
    // text. Commas between quotes belong to the item, and an unclosed quote runs to the end.
    if ((c == '"' || c == '\'') && T::trimSpacesAndTabs(current).empty()) {
      openQuote = c;
      current.clear();
    } else if (c == ',') {
      raw.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last item has no comma after it and is added here; blank items are dropped below.
  raw.push_back(std::move(current));
  std::vector<std::string> items;
  for (const auto& item : raw) {
    auto trimmed = T::trimSpacesAndTabs(item);
    if (!trimmed.empty()) items.emplace_back(trimmed);
  }
  return items;
}

// Keys must be lower case, as toolList lower-cases a name before looking it up. "glob" maps to
// itself so that "Glob" is normalized too.
const std::map<std::string, std::string, std::less<>>& AgentFile::toolAliases() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"read", "read_file"},       {"write", "write_file"}, {"edit", "edit_file"},     {"multiedit", "multi_edit"},
      {"grep", "search"},          {"glob", "glob"},        {"bash", "run_command"},   {"ls", "list_files"},
      {"todowrite", "todo_write"}, {"task", "explore"},     {"webfetch", "web_fetch"}, {"websearch", "web_search"},
  };
  return table;
}

std::vector<std::string> AgentFile::toolList(std::string_view value) {
  auto text = T::trimCharacters(value, "[] ");
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    auto name = T::trimCharacters(current, "\"' ");
    if (!name.empty()) pieces.emplace_back(name);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = T::decodeAt(text, i);
    // Splits at white space as well as commas, so a tool name cannot contain a space.
    if (cp == ',' || OrvaneCore::TextUnits::isWhiteSpace(cp))
      flush();
    else
      current.append(text.substr(i, len));
    i += len;
  }
  flush();
  std::vector<std::string> names;
  for (auto& piece : pieces) {
    auto alias = toolAliases().find(OrvaneCore::TextUnits::lowercased(piece));
    std::string name = alias != toolAliases().end() ? alias->second : piece;
    // Repeats are checked after the alias step: `Read, read_file` gives a single "read_file".
    // Names without an alias are kept as written.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// Words that stand for no particular model here, compared without regard to case, give an unset
// value, so "Inherit" reads like a missing key. Other names keep their own case.
std::optional<std::string> AgentFile::modelName(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto name = T::trimWhitespace(*value);
  if (name.empty()) return std::nullopt;
  auto lower = OrvaneCore::TextUnits::lowercased(name);
  static const char* const otherToolNames[] = {"inherit", "sonnet", "opus", "haiku", "default"};
  for (auto other : otherToolNames)
    if (lower == other) return std::nullopt;
  if (lower.rfind("claude-", 0) == 0) return std::nullopt;
  return std::string(name);
}

void AgentFile::set(std::string_view keyText, const std::optional<std::string>& value) {
  auto key = OrvaneCore::TextUnits::lowercased(keyText);
  std::string oneLine;
  // Every line break becomes a space, not only "\n": a stray "\r" or U+2028
  // would otherwise split the line when the file is read again.
  if (value) oneLine = T::trimSpacesAndTabs(T::joinLines(*value, " "));
  auto hasKey = [&](const Entry& e) { return e.key && *e.key == key; };
  // An unset or blank value removes all entries of the key, duplicates included.
  if (oneLine.empty()) {
    std::erase_if(entries, hasKey);
    return;
  }
  std::string line = key + ": " + oneLine;
  auto last = std::find_if(entries.rbegin(), entries.rend(), hasKey);
  if (last == entries.rend()) {
    entries.push_back({key, {line}});
    return;
  }
  // Replaces the entry in place, dropping its continuation lines, so the key keeps its position in
  // the file.
  last->lines = {line};
  // A separate copy is needed for the comparison: erase_if moves entries while it works, so a
  // reference into the list could change midway. With `model: a` and `model: b`, setting "c"
  // rewrites the second and removes the first.
  const std::vector<std::string> single{line};
  std::erase_if(entries, [&](const Entry& e) { return hasKey(e) && e.lines != single; });
}

// The fences are written only if there is at least one settings line, so a file whose last key was
// removed becomes plain body text. The result ends with a line break even when the body is empty.
std::string AgentFile::text() const {
  std::string front;
  bool anyLine = false;
  for (const auto& e : entries)
    for (const auto& line : e.lines) {
      front += line;
      front += '\n';
      anyLine = true;
    }
  std::string tail = body;
  if (tail.empty() || tail.back() != '\n') tail += '\n';
  if (!anyLine) return tail;
  return "---\n" + front + "---\n" + tail;
}

}  // namespace AgentKit
