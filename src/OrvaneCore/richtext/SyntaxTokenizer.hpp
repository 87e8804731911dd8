// Turns the text of a fenced code block and its fence language into a flat
// list of typed tokens for colouring. A keyword-driven scanner, not a parser:
// 23 grammars (records that switch scanner features on and off and carry
// keyword sets), three special languages (diff, markup, plain) and a table of
// the names people write on fences. Joining the tokens' texts always gives
// back the code exactly. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OrvaneCore::SyntaxTokenizer {

enum class Kind { plain, keyword, string, comment, number, type, call, attribute, added, removed, heading };
std::string_view rawValue(Kind kind);

struct Token {
  Kind kind = Kind::plain;
  std::string text;
  bool operator==(const Token&) const = default;
};

struct Grammar {
  std::unordered_set<std::string> keywords;
  std::vector<std::string> lineComments;
  std::optional<std::pair<std::string, std::string>> blockComment;
  std::vector<char> quotes;
  bool tripleQuotes = false;
  bool backtickStrings = false;
  std::optional<char> attributePrefix;
  bool capitalisedTypes = false;
  bool caseInsensitiveKeywords = false;
  std::optional<char> variablePrefix;
  bool hashHeadings = false;
};

// Code longer than this many UTF-16 code units is not scanned.
inline constexpr std::size_t maxHighlightedLength = 60000;

// The 23 grammars by name, and the fence names that stand for a canonical
// language; both built once, on first use.
const std::unordered_map<std::string, Grammar>& grammars();
const std::unordered_map<std::string, std::string>& languageAliases();

// The canonical name (a grammar, "diff", "markup" or "plain") a fence
// language names, or nothing.
std::optional<std::string> canonicalLanguage(std::optional<std::string_view> language);
std::vector<Token> tokenize(std::string_view code, std::optional<std::string_view> language);

// Cuts a language tag at spaces, commas, "{" and ":", at most `maxSplits`
// times (a negative count means no limit); the pieces view into `text`.
std::vector<std::string_view> splitLanguageTag(std::string_view text, std::int64_t maxSplits, bool dropEmpty);

}  // namespace OrvaneCore::SyntaxTokenizer

template <>
struct std::hash<OrvaneCore::SyntaxTokenizer::Token> {
  std::size_t operator()(const OrvaneCore::SyntaxTokenizer::Token& token) const;
};
