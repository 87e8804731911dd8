/*
 * Reads JSON-like text by trying strict JSON first and rewriting only when that fails. The rewrite
 * descends through the brackets, quotes bare keys and puts the pieces together again; the result
 * must then pass the same strict reader. So normalize need not validate scalars itself.
 */
#include <LMCommon/toolcalls/BareKeyJSONParser.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <utf8proc.h>

namespace LMCommon {

namespace {

bool isBareKeyScalar(char32_t scalar) {
  if (scalar == U'_' || scalar == U'-' || scalar == U'.') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// A key already in double quotes passes unchanged. A bare key must consist wholly of accepted
// scalars, so it holds no quote or backslash that would need escaping; an invalid byte reads as
// U+FFFD, a symbol, and refuses the key.
std::optional<std::string> quotedKey(std::string_view key) {
  if (key.size() > 1 && key.front() == '"' && key.back() == '"') return std::string(key);
  if (key.empty()) return std::nullopt;
  for (std::size_t at = 0; at < key.size();) {
    char32_t scalar = 0;
    auto length = decodeUTF8Scalar(key, at, scalar);
    if (!isBareKeyScalar(scalar)) return std::nullopt;
    at += length;
  }
  return "\"" + std::string(key) + "\"";
}

}  // namespace

std::optional<std::string_view> BareKeyJSONParser::enclosedBody(std::string_view text) const {
  if (text.empty() || (text[0] != '(' && text[0] != '[' && text[0] != '{')) return std::nullopt;
  auto close = scanner_.indexOfMatchingClose(text, 0);
  // The opening bracket must close at the very last byte, so "[1],[2]" is not taken for one array.
  if (!close || *close != text.size() - 1) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

std::optional<std::string> BareKeyJSONParser::normalize(std::string_view text) const {
  // The rewrite recurses once per bracket level.
  if (nestsTooDeep(text)) return std::nullopt;
  return normalize(text, 0);
}

std::optional<std::string> BareKeyJSONParser::normalize(std::string_view text, int depth) const {
  if (depth > JSONValue::maximumDepth) return std::nullopt;
  text = trimWhitespace(text);
  if (text.empty()) return std::string();
  bool object = text.starts_with('{');
  // Scalars are copied as they stand: a bare word stays unquoted here and is left for the strict
  // reader in parse to refuse.
  if (!object && !text.starts_with('[')) return std::string(text);
  auto body = enclosedBody(text);
  if (!body) return std::nullopt;
  std::string out(1, object ? '{' : '[');
  bool first = true;
  for (auto piece : scanner_.split(*body, U',')) {
    if (!first) out += ',';
    first = false;
    if (!object) {
      auto value = normalize(piece, depth + 1);
      if (!value) return std::nullopt;
      out += *value;
      continue;
    }
    // Only a colon outside quotes and nested brackets separates key from value. For {unit: "c"}
    // the piece splits into unit and "c", and the output is {"unit":"c"}.
    auto colon = scanner_.firstTopLevelIndex(U':', piece);
    if (!colon) return std::nullopt;
    auto key = quotedKey(trimWhitespace(piece.substr(0, *colon)));
    if (!key) return std::nullopt;
    auto value = normalize(piece.substr(*colon + 1), depth + 1);
    if (!value) return std::nullopt;
    out += *key + ":" + *value;
  }
  out += object ? '}' : ']';
  return out;
}

std::optional<PlainValue> BareKeyJSONParser::parse(std::string_view text) const {
  if (auto json = readJSONContainer(text)) return json;
  auto rewritten = normalize(text);
  if (!rewritten) return std::nullopt;
  return readJSONContainer(*rewritten);
}

}  // namespace LMCommon
