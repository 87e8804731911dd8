/*
 * Wraps ICU's regular expressions for callers that hold UTF-8 text. compilePattern makes the
 * shareable pattern, replaceAll and matchesWhole run it, and unicode and utf8 convert between the
 * two encodings.
 */
#include "TelemetryKit/RegexRule.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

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
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = matcher->replaceAll(replacement, status);
  return U_FAILURE(status) ? text : out;
}

bool matchesWhole(const icu::RegexPattern& pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string without copying it, so the string must be a local that
  // outlives the matcher.
  icu::UnicodeString input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  // An ICU error counts as no match, which makes isSafeSetting leave the setting out.
  if (U_FAILURE(status)) return false;
  bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

icu::UnicodeString unicode(std::string_view utf8Text) {
  // ICU puts U+FFFD in place of malformed bytes. The length is an int32_t, so the text must stay
  // below 2^31 bytes.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<int32_t>(utf8Text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace TelemetryKit
