// Regular expressions of the telemetry code on ICU's engine: a pattern is
// compiled once and shared by any number of threads, each match running on a
// matcher of its own.
#pragma once

#include <memory>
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
std::string utf8(const icu::UnicodeString& text);

}  // namespace TelemetryKit
