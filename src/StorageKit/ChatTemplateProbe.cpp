/*
 * Searches the template text with ICU regular expressions instead of parsing it. Both public
 * functions turn away a missing or empty template, then hand a compiled tag pattern to
 * tagMentions, which blanks the quoted strings and looks for the pattern in what is left. The
 * patterns sit in function-level statics, so each is compiled on first use and kept. An ICU error
 * status at any step ends as the answer false.
 */
#include <StorageKit/ChatTemplateProbe.hpp>

#include <array>
#include <memory>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace StorageKit::ChatTemplateProbe {

namespace {

// Compiled once; a compiled pattern may serve matchers on many threads.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

const icu::RegexPattern* literalPattern() {
  // Neither alternative can cross a line end, so a lone apostrophe in prose cannot pair with one
  // on a later line.
  static const auto pattern = compile("'[^'\\n]*'|\"[^\"\\n]*\"");
  return pattern.get();
}

// Every quoted run on one line becomes '' so that words inside string
// literals do not read as template logic.
std::optional<icu::UnicodeString> blankedLiterals(const std::string& text) {
  const auto* pattern = literalPattern();
  if (!pattern) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps a reference to this string, not a copy, so it must be a named variable that
  // outlives the matcher.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString blanked = matcher->replaceAll(icu::UnicodeString::fromUTF8("''"), status);
  if (U_FAILURE(status)) return std::nullopt;
  return blanked;
}

bool found(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
  if (!pattern) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return false;
  const bool hit = matcher->find(status);
  return U_SUCCESS(status) && hit;
}

// A tag opening ("{%" or "{{") followed, before the tag can close, by `word`.
bool tagMentions(const std::string& text, const icu::RegexPattern* pattern) {
  auto blanked = blankedLiterals(text);
  return blanked && found(pattern, *blanked);
}

}  // namespace

bool supportsTools(const std::optional<std::string>& templateText) {
  if (!templateText || templateText->empty()) return false;
  // The word boundaries matter: {% if tools %} matches, while tool or my_tools does not, since an
  // underscore counts as a word character.
  static const auto toolsTag = compile("\\{[%{][^%}]*\\btools\\b");
  if (!tagMentions(*templateText, toolsTag.get())) return false;
  static constexpr std::array<std::string_view, 4> markers{"tool_call", "tool_use", "function_call", "<|python_tag|>"};
  // Searched in the untouched text, not the blanked copy, because a marker may stand inside a
  // quoted string.
  for (auto marker : markers)
    if (templateText->find(marker) != std::string::npos) return true;
  return false;
}

bool hasThinkingToggle(const std::optional<std::string>& templateText) {
  if (!templateText || templateText->empty()) return false;
  static const auto thinkingTag = compile("\\{[%{][^%}]*\\benable_thinking\\b");
  return tagMentions(*templateText, thinkingTag.get());
}

}  // namespace StorageKit::ChatTemplateProbe
