/*
 * Measures, cuts and rewrites UTF-8 text with the help of utf8proc. The scanning loops decode
 * through decodeAt, which gives a malformed byte a length of one so that they keep moving. Work on
 * whole characters, meaning grapheme clusters, goes through walkCharacters, which reports each
 * boundary to a callback. Line splitting looks at raw bytes instead. Functions that return
 * string_view hand out slices of the caller's text, which must outlive them.
 */
#include "OrvaneCore/text/TextUnits.hpp"
#include "OrvaneCore/text/TextEdits.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace OrvaneCore::TextUnits {

namespace {

// The code point at `i` and its length in bytes; an invalid sequence is one
// byte long and reads as U+FFFD.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // The length must never be 0, because callers advance by it. They also keep `i` below the text's
  // size.
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// Calls `boundary(offset)` at the start of every character after the first;
// stops early when it returns false. Returns the number of characters seen.
template <class Boundary>
std::size_t walkCharacters(std::string_view text, Boundary boundary) {
  if (text.empty()) return 0;
  std::size_t count = 1;
  // Carries context from one pair to the next, which the break rules need for flags (pairs of
  // regional indicators) and joined emoji. Every adjacent pair therefore has to be passed in
  // order.
  utf8proc_int32_t state = 0;
  auto [previous, i] = decodeAt(text, 0);
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous), static_cast<utf8proc_int32_t>(cp),
                                         &state)) {
      // The character starting at this offset is not counted when the walk stops here.
      if (!boundary(i)) return count;
      ++count;
    }
    previous = cp;
    i += len;
  }
  return count;
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  walkCharacters(text, [&](std::size_t at) {
    out.push_back(text.substr(start, at - start));
    start = at;
    return true;
  });
  // The callback closes a character only when the next one starts, so the last is still open: for
  // "abc" it fires at 1 and 2, and "c" is added here.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::size_t characterCount(std::string_view text) {
  return walkCharacters(text, [](std::size_t) { return true; });
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  // Needed because `seen` starts at 1 and would never equal 0, which would return the whole text.
  if (count == 0) return text.substr(0, 0);
  std::size_t end = text.size();
  // Looks for the boundary after `count` characters. For "héllo" and 2, with "é" as two bytes,
  // offset 1 raises `seen` to 2 and offset 3 becomes the end. A text with no more than `count`
  // characters never gets there and is returned whole.
  walkCharacters(text, [&, seen = std::size_t{1}](std::size_t at) mutable {
    if (seen == count) {
      end = at;
      return false;
    }
    ++seen;
    return true;
  });
  return text.substr(0, end);
}

std::string composed(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // UTF8PROC_NULLTERM is not set, so the length passed decides where reading stops and the view
  // needs no terminator.
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative result is an error code, as for invalid UTF-8; such text comes back unchanged, not
  // composed.
  if (n < 0) return std::string(text);
  // utf8proc allocates the result with malloc, so it has to be released with free, not delete.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string capitalisedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inWord = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    // A genuine U+FFFD in the text is three bytes long, so a length of 1 tells a malformed byte
    // from it.
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // keep a stray byte as it is
      inWord = false;
    } else {
      // Digits belong to words and any other character ends one: "3D x-RAY" becomes "3d X-Ray".
      const bool wordCharacter = isLetter(cp) || isNumeric(cp);
      const auto mapped = !wordCharacter ? static_cast<utf8proc_int32_t>(cp)
                          : inWord       ? utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))
                                         : utf8proc_totitle(static_cast<utf8proc_int32_t>(cp));
      utf8proc_uint8_t buf[4];
      const auto n = utf8proc_encode_char(mapped, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      inWord = wordCharacter;
    }
    i += len;
  }
  return out;
}

std::string lowercased(std::string_view text) {
  // ASCII text, the common case of names and keys, needs no decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // keep a stray byte as it is
    } else {
      utf8proc_uint8_t buf[4];
      // Maps one code point to one code point, but the byte length may change: the Kelvin sign
      // takes three bytes and its lower case "k" takes one. Offsets into the result therefore do
      // not fit the input.
      auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += len;
  }
  return out;
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeAt(text, i);
    // Each malformed byte becomes U+FFFD, so texts that differ only in such bytes give equal
    // results.
    out.push_back(cp);
    i += len;
  }
  return out;
}

char32_t firstCodePoint(std::string_view character) {
  // An empty view and a leading NUL character both give 0.
  if (character.empty()) return 0;
  return decodeAt(character, 0).first;
}

// Covers line breaks and no-break spaces too. The zero width space U+200B lies just past the range
// at the end and does not count.
bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool isControlOrFormat(char32_t c) {
  // Tab and the line breaks up to U+000D are in category Cc, so they satisfy both this test and
  // isWhiteSpace.
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF;
}

bool isNumeric(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Wider than decimal digits: the letter-like and other number categories take in "Ⅷ" and "½".
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

std::string_view trimmed(std::string_view text) {
  // Common case first: an ASCII byte is a code point of its own wherever it
  // stands, so a text that starts and ends with ASCII non-space has nothing to trim.
  const auto asciiNonSpace = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !isWhiteSpace(b);
  };
  if (text.empty() || (asciiNonSpace(text.front()) && asciiNonSpace(text.back()))) return text;
  // These starting values mean that no visible code point has been found. The single forward pass
  // sets `begin` once and moves `end` past each later one; text made only of white space leaves
  // both untouched and yields an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decodeAt(text, i);
    if (!isWhiteSpace(cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string trimmedText(std::string_view text) { return std::string(trimmed(text)); }

bool isLetter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

namespace {

// The length of the line break at `i`, or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
  switch (static_cast<unsigned char>(text[i])) {
    case '\n':
    case '\v':
    case '\f': return 1;
    // "\r\n" is one break of two bytes, while a "\r" that ends the text counts as a complete
    // break.
    case '\r': return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    // C2 85 encodes U+0085, and E2 80 A8 and E2 80 A9 below encode U+2028 and U+2029. Other
    // characters with these lead bytes, such as "€" (E2 82 AC), give 0.
    case 0xC2: return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xA9)
                 ? 3
                 : 0;
    default: return 0;
  }
}

}  // namespace

// Passes on each non-empty line that a break has closed and returns the offset where the unclosed
// rest begins. For "a\n\nb" it calls `line` with "a" only and returns 3.
std::size_t forEachEndedLine(std::string_view text, const std::function<void(std::string_view)>& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto length = lineBreakAt(text, i);
    if (length == 0) {
      // Single-byte steps suffice, since C2 and E2 cannot occur inside a valid UTF-8 character.
      ++i;
      continue;
    }
    if (i > start) line(text.substr(start, i - start));
    i += length;
    start = i;
  }
  return start;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  const auto used = forEachEndedLine(text, [&](std::string_view l) { lines.push_back(l); });
  // The last line has no break after it, so it is added from the returned offset.
  if (used < text.size()) lines.push_back(text.substr(used));
  return lines;
}

namespace {

// Horizontal white space: Zs and the tab, never a line break.
bool isHorizontalSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trimmedHorizontally(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decodeAt(text, start);
    if (!isHorizontalSpace(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    auto [c, n] = decodeAt(text, p);
    // The second test stops at stray continuation bytes: in "a " followed by a lone 0x80, stepping
    // back reaches the space, whose one byte does not extend to `end`, so both stay.
    if (!isHorizontalSpace(c) || p + n != end) break;
    end = p;
  }
  return text.substr(start, end - start);
}

std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // The search resumes in the source after the match: replacing "aa" by "b" in "aaa" gives "ba".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, start)) {
    out.append(text.substr(start, at - start));
    out.append(replacement);
    start = at + needle.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace OrvaneCore::TextUnits
