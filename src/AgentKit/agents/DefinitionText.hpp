// Text rules shared by the readers of agent and command files: trimming,
// line splitting, cuts by user-perceived characters, and reading a definition
// file from a folder that may hold anything (a cloned project's folders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit::DefinitionText {

// The longest agent or command file that is read.
inline constexpr std::uintmax_t maxFileBytes = 65536;

std::string_view trimSpacesAndTabs(std::string_view text);
// Trims Unicode white space and line breaks.
std::string_view trimWhitespace(std::string_view text);
// Trims the given ASCII characters from both ends.
std::string_view trimCharacters(std::string_view text, std::string_view characters);
// A front-matter fence: "---" with spaces and tabs around it.
inline bool isFence(std::string_view line) { return trimSpacesAndTabs(line) == "---"; }
// True when the text holds nothing but Unicode white space and line breaks.
bool isBlank(std::string_view text);

// Cuts at every line-break character (U+000A to U+000D, U+0085, U+2028,
// U+2029), "\r\n" counting as one. Empty lines are kept; "" gives one empty
// line. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);
// The first line that is not blank, without its line break.
std::optional<std::string_view> firstNonBlankLine(std::string_view text);
// The parts from index `from` on, joined with `separator`.
template <class Parts>
std::string join(const Parts& parts, std::string_view separator, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

// The lines of splitLines joined with `separator`.
std::string joinLines(std::string_view text, std::string_view separator);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// The first `count` user-perceived characters of the text.
std::string prefixCharacters(std::string_view text, std::size_t count);

// The code point at `i` and its length in bytes (an invalid byte reads as
// U+FFFD, one byte long).
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i);

// The bytes of a regular file (after following links) of at most `maxBytes`
// bytes that is well-formed UTF-8; nothing otherwise. FIFOs, sockets and
// devices are never opened, so a hostile folder cannot make a reader block.
std::optional<std::string> readTextFile(const std::filesystem::path& path,
                                        std::optional<std::uintmax_t> maxBytes = std::nullopt);

// The names of the entries of a folder, ascending; empty when it cannot be read.
std::vector<std::string> sortedEntryNames(const std::filesystem::path& folder);

// The part of a file name before ".md" (any letter case), lower-cased; nothing
// when the name does not end so.
std::optional<std::string> definitionName(std::string_view fileName);

}  // namespace AgentKit::DefinitionText
