// Answers questions about text written as nested brackets with quoted strings
// (Python-style calls, argument lists) without building a tree: where a
// bracket closes, where a character first occurs at top level, and the
// top-level pieces between separators. Indices are byte offsets into the
// given text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

class StructuredTextScanner {
 public:
  // Called with a character's index, the character and its bracket depth;
  // answers true to stop the walk.
  using Visitor = std::function<bool(std::size_t index, char32_t character, int depth)>;

  StructuredTextScanner(std::set<char32_t> quotes, std::optional<std::string> escapeMarker = std::nullopt)
      : quotes_(std::move(quotes)), escapeMarker_(std::move(escapeMarker)) {}

  std::optional<std::size_t> indexOfMatchingClose(std::string_view text, std::size_t openingAt) const;
  std::optional<std::size_t> firstTopLevelIndex(char32_t target, std::string_view text) const;
  std::vector<std::string_view> split(std::string_view text, char32_t separator) const;
  // The first occurrence of the character outside quoted strings and opaque
  // spans, at any bracket depth.
  std::optional<std::size_t> firstUnquotedIndex(char32_t target, std::string_view text) const;
  // The same as indexOfMatchingClose, in the argument order the tool-call
  // processing code uses.
  std::optional<std::size_t> matchingCloseIndex(std::size_t openingAt, std::string_view text) const {
    return indexOfMatchingClose(text, openingAt);
  }
  // Visits every character outside quoted strings and opaque spans (quote
  // characters excluded).
  void forEachTopLevelCharacter(std::string_view text, const Visitor& visitor) const;

  const std::set<char32_t>& quotes() const { return quotes_; }
  const std::optional<std::string>& escapeMarker() const { return escapeMarker_; }

 private:
  // The loop the operations share: hands `visit` every character outside
  // strings and opaque spans, with its index, until `visit` answers true.
  void walk(std::string_view text, std::size_t from, const std::function<bool(std::size_t, char32_t)>& visit) const;

  std::set<char32_t> quotes_;
  std::optional<std::string> escapeMarker_;
};

}  // namespace LMCommon
