/*
 * Backs the tool-call parsers with JSON reading, call building and text trimming. The JSON path
 * has a fixed order: a bracket scan bounds the nesting before the parse, and only an object or
 * array goes on to jsonSafeValue. The trimming functions return views into the caller's text,
 * which must outlive them, while removingAll builds a new string. White space is judged on decoded
 * UTF-8 scalars, so positions move by whole characters.
 */
#include <LMCommon/text/UnicodeWhitespace.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <jsontext/Parse.hpp>

namespace LMCommon {

namespace {

bool isLineBreak(char32_t scalar) {
  return scalar == U'\n' || scalar == U'\r' || scalar == 0x0B || scalar == 0x0C || scalar == 0x85 || scalar == 0x2028 ||
         scalar == 0x2029;
}

bool isHorizontalSpace(char32_t scalar) { return isUnicodeWhitespace(scalar) && !isLineBreak(scalar); }

}  // namespace

// Whether brackets outside strings nest deeper than a JSON value may; such a
// document is refused before it is read, so that no later recursive walk
// over it can exhaust the stack.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The count rises before the test, so a depth of exactly maximumDepth passes and one level
      // more is refused.
      if (++depth > JSONValue::maximumDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<PlainValue> readJSONContainer(std::string_view text) {
  if (nestsTooDeep(text)) return std::nullopt;
  PlainValue value = jsontext::parseOrderedOrDiscarded(text);
  // Rejects a top-level scalar and a discarded parse alike, since neither is an object or an
  // array.
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return jsonSafeValue(value);
}

std::optional<ToolCall> makePlainToolCall(std::string name, const PlainValue& arguments,
                                          std::optional<std::string> id) {
  try {
    return ToolCall{ToolCall::Function::fromPlainArguments(std::move(name), arguments), std::move(id)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view trimmingSpaces(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t scalar = 0;
    auto length = decodeUTF8Scalar(text, start, scalar);
    if (!isHorizontalSpace(scalar)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, but
    // never before `start`.
    auto begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t scalar = 0;
    decodeUTF8Scalar(text, begin, scalar);
    if (!isHorizontalSpace(scalar)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view droppingOuterLineFeeds(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  // Tests what the first step left: a lone line feed is already gone here, so the view is empty
  // and nothing more is cut.
  if (text.ends_with('\n') && !text.ends_with("\r\n")) text.remove_suffix(1);
  return text;
}

bool containsWhitespace(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t scalar = 0;
    auto length = decodeUTF8Scalar(text, at, scalar);
    if (isUnicodeWhitespace(scalar)) return true;
    at += length;
  }
  return false;
}

std::size_t skipWhitespace(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    char32_t scalar = 0;
    auto length = decodeUTF8Scalar(text, from, scalar);
    if (!isUnicodeWhitespace(scalar)) break;
    from += length;
  }
  return from;
}

std::string removingAll(std::string_view text, std::string_view what) {
  // An empty pattern matches without advancing `from`, so the loop below would never end.
  if (what.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(what, from);
    out.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    // The search resumes behind the match and does not rescan joined text: removing "ab" from
    // "aabb" leaves "ab".
    from = at + what.size();
  }
}

}  // namespace LMCommon
