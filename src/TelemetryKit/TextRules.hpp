// Text helpers of the telemetry code. Regular expressions run on ICU's
// engine: a pattern is compiled once and shared by any number of threads,
// each match running on a matcher of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace TelemetryKit {

// Compiles `pattern` with no options; a pattern that does not compile is a
// programming error and stops the process.
std::unique_ptr<icu::RegexPattern> compilePattern(const icu::UnicodeString& pattern);

// Every match of `pattern` in `text` replaced by `replacement` ("$1" is the
// first group).
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement);

// Whether the whole of `text` matches.
bool matchesWhole(const icu::RegexPattern& pattern, std::string_view text);

icu::UnicodeString unicode(std::string_view utf8);

// Whether the character is a letter, a number or (with `marks`) a mark in the
// Unicode sense.
bool isLetterOrNumber(UChar32 c, bool marks = false);

// Each character of `text` that `keep` refuses replaced by what `replace`
// makes of its UTF-8 bytes (an invalid byte counts as one refused character).
std::string replacingCharacters(std::string_view text, bool (*keep)(UChar32),
                                std::string (*replace)(std::string_view bytes));
std::string utf8(const icu::UnicodeString& text);

}  // namespace TelemetryKit
