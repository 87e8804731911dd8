/*
 * Wraps ICU's regular expressions and character classes for callers that hold UTF-8 text. Compiled
 * patterns come in as const references, and each replacement or match builds its own matcher and
 * status, so nothing is kept between calls. Regex work runs on ICU's own string type, reached
 * through unicode() and left through utf8(), while replacingCharacters walks the UTF-8 bytes
 * directly.
 */
#include "TelemetryKit/TextRules.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace TelemetryKit {

std::unique_ptr<icu::RegexPattern> compilePattern(const icu::UnicodeString& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, parseError, status));
  if (U_FAILURE(status) || !compiled) {
    std::fprintf(stderr, "regular expression does not compile: %s (%s)\n", utf8(pattern).c_str(), u_errorName(status));
    std::abort();
  }
  return compiled;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  // An ICU error gives back the input unchanged, the same result as a text with no match.
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = matcher->replaceAll(replacement, status);
  return U_FAILURE(status) ? text : out;
}

bool matchesWhole(const icu::RegexPattern& pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string and does not copy it, so it has to be a named local that
  // outlives the matcher.
  icu::UnicodeString input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) return false;
  bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

icu::UnicodeString unicode(std::string_view utf8Text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<int32_t>(utf8Text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isLetterOrNumber(UChar32 c, bool marks) {
  if (c < 0) return false;
  // Each general category is one bit, so the letter, number and mark groups combine into one mask.
  std::uint32_t mask = U_GC_L_MASK | U_GC_N_MASK | (marks ? U_GC_M_MASK : 0);
  return (U_GET_GC_MASK(c) & mask) != 0;
}

std::string replacingCharacters(std::string_view text, bool (*keep)(UChar32),
                                std::string (*replace)(std::string_view bytes)) {
  std::string out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // Moves i past the character and makes c negative for ill-formed bytes. With "é" at 0, start
    // is 0 and i becomes 2, so bytes holds both.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    auto bytes = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    // Testing c first means keep is not called with a negative code point.
    if (c >= 0 && keep(c)) {
      out.append(bytes);
    } else {
      out += replace(bytes);
    }
  }
  return out;
}

}  // namespace TelemetryKit
