/*
 * Walks bracketed text one decoded UTF-8 scalar at a time and reports byte offsets of brackets,
 * separators and chosen characters. The public queries pass a callback to walk, which skips quoted
 * strings and escape-marker spans, so the callbacks only do depth counting and comparison. Depth
 * belongs to a single query and the scanner's own fields are only read. Closers need not match
 * their openers in kind while depth is counted.
 */
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

namespace {

std::optional<char32_t> closerOf(char32_t opener) {
  switch (opener) {
    case '(': return U')';
    case '[': return U']';
    case '{': return U'}';
    default: return std::nullopt;
  }
}

bool isCloser(char32_t c) { return c == ')' || c == ']' || c == '}'; }

}  // namespace

void StructuredTextScanner::walk(std::string_view text, std::size_t from,
                                 const std::function<bool(std::size_t, char32_t)>& visit) const {
  // Quote state starts closed, so `from` must lie outside any string. Inside a string the escape
  // marker has no meaning, and a backslash shields exactly one following scalar.
  std::optional<char32_t> openQuote;
  bool escaped = false;
  std::size_t at = from;
  while (at < text.size()) {
    char32_t c;
    std::size_t length = decodeUTF8Scalar(text, at, c);
    if (openQuote) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == *openQuote)
        openQuote.reset();
    } else if (escapeMarker_ && !escapeMarker_->empty() && text.substr(at).starts_with(*escapeMarker_)) {
      // The marker is tested before the quote set because it may itself contain a quote character.
      // Both ends of the span are skipped unseen.
      auto close = text.find(*escapeMarker_, at + escapeMarker_->size());
      // A marker that is never closed ends the scan with no answer.
      if (close == std::string_view::npos) return;
      at = close + escapeMarker_->size();
      continue;
    } else if (quotes_.count(c)) {
      openQuote = c;
    } else if (visit(at, c)) {
      return;
    }
    at += length;
  }
}

std::optional<std::size_t> StructuredTextScanner::indexOfMatchingClose(std::string_view text,
                                                                       std::size_t openingAt) const {
  if (openingAt >= text.size()) return std::nullopt;
  char32_t opener;
  decodeUTF8Scalar(text, openingAt, opener);
  auto expected = closerOf(opener);
  if (!expected) return std::nullopt;
  std::optional<std::size_t> answer;
  int depth = 0;
  // The walk begins on the opener itself, which raises depth to 1. In "f(a[1], 2)" with openingAt
  // 1, depth goes 1, 2, 1, 0 and the answer is 9.
  walk(text, openingAt, [&](std::size_t index, char32_t c) {
    if (closerOf(c)) {
      ++depth;
    } else if (isCloser(c) && depth > 0) {
      if (--depth == 0) {
        // Brackets in between are only counted; the last closer must pair
        // with the first opener.
        if (c == *expected) answer = index;
        return true;
      }
    }
    return false;
  });
  return answer;
}

std::optional<std::size_t> StructuredTextScanner::firstTopLevelIndex(char32_t target, std::string_view text) const {
  std::optional<std::size_t> answer;
  int depth = 0;
  walk(text, 0, [&](std::size_t index, char32_t c) {
    if (closerOf(c)) {
      if (depth == 0 && c == target) answer = index;
      ++depth;
    } else if (isCloser(c)) {
      // Lowering depth before comparing makes an outermost closer count as top level. A stray
      // closer leaves depth at 0.
      if (depth > 0) --depth;
      if (depth == 0 && c == target) answer = index;
    } else if (depth == 0 && c == target) {
      answer = index;
    }
    return answer.has_value();
  });
  return answer;
}

std::optional<std::size_t> StructuredTextScanner::firstUnquotedIndex(char32_t target, std::string_view text) const {
  std::optional<std::size_t> answer;
  walk(text, 0, [&](std::size_t index, char32_t c) {
    if (c == target) answer = index;
    return answer.has_value();
  });
  return answer;
}

void StructuredTextScanner::forEachTopLevelCharacter(std::string_view text, const Visitor& visitor) const {
  int depth = 0;
  walk(text, 0, [&](std::size_t index, char32_t c) {
    // An opener reports the depth outside it and a closer the depth after it, so a pair carries
    // the same number.
    if (closerOf(c)) return visitor(index, c, depth++);
    if (isCloser(c)) {
      if (depth > 0) --depth;
      return visitor(index, c, depth);
    }
    return visitor(index, c, depth);
  });
}

std::vector<std::string_view> StructuredTextScanner::split(std::string_view text, char32_t separator) const {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  forEachTopLevelCharacter(text, [&](std::size_t index, char32_t c, int depth) {
    if (depth == 0 && c == separator) {
      pieces.push_back(text.substr(pieceStart, index - pieceStart));
      char32_t ignored;
      pieceStart = index + decodeUTF8Scalar(text, index, ignored);
    }
    return false;
  });
  // Only a blank last piece is dropped: "a,,b," gives "a", "" and "b". Pieces are views, so `text`
  // must outlive them.
  auto last = text.substr(pieceStart);
  if (!trimWhitespace(last).empty()) pieces.push_back(last);
  return pieces;
}

}  // namespace LMCommon
