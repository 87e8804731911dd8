/*
 * Decodes one call object after removing the surrounding tags. parse trims the tags and passes the
 * rest to parseObject, which tries the text as it stands and then without one outer pair of
 * braces. Both attempts go through decodeJSONToolCall, which brings the nested and flat forms to
 * one shape before the function is decoded.
 */
#include <LMCommon/text/UnicodeWhitespace.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <jsontext/Parse.hpp>

namespace LMCommon {

std::optional<ToolCall> decodeJSONToolCall(std::string_view json) {
  PlainValue root = jsontext::parseOrderedOrDiscarded(json);
  if (!root.is_object()) return std::nullopt;

  std::optional<std::string> id;
  // An id beside the function wins over one inside it, and an id that is not a string is ignored.
  if (auto it = root.find("id"); it != root.end() && it->is_string()) id = it->get<std::string>();

  PlainValue* working = &root;
  if (auto function = root.find("function"); function != root.end() && function->is_object()) {
    working = &*function;
    if (!id)
      if (auto it = working->find("id"); it != working->end() && it->is_string()) id = it->get<std::string>();
  }

  if (auto arguments = working->find("arguments"); arguments != working->end() && arguments->is_string()) {
    // This reference points into the member replaced below, so the parse has to finish into its
    // own value first.
    const auto& text = arguments->get_ref<const std::string&>();
    PlainValue parsed = jsontext::parseOrderedOrDiscarded(text);
    if (!parsed.is_object()) return std::nullopt;
    *arguments = std::move(parsed);
  }

  try {
    return ToolCall{ToolCall::Function::decode(*working), id};
  } catch (const std::exception&) {
    // Missing or mistyped members, or arguments nested too deeply: not a call.
    return std::nullopt;
  }
}

std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content, const ToolDeclarations&) const {
  if (!startTag_ || !endTag_) return std::nullopt;
  auto text = trimWhitespace(content);
  // The tag is searched for only when the text does not open with a brace, so a tag quoted inside
  // the arguments cannot cut the object.
  if (!text.starts_with('{') && !startTag_->empty())
    if (auto at = text.find(*startTag_); at != std::string_view::npos)
      text = trimWhitespace(text.substr(at + startTag_->size()));
  if (!endTag_->empty() && text.ends_with(*endTag_)) text.remove_suffix(endTag_->size());
  return parseObject(text);
}

std::optional<ToolCall> JSONToolCallParser::parseObject(std::string_view text) const {
  text = trimWhitespace(text);
  if (auto call = decodeJSONToolCall(text)) return call;
  // A call wrapped in one extra pair of braces, as a template that escapes
  // its braces leaves it.
  if (!text.starts_with("{{")) return std::nullopt;
  // Skipping the first brace lets the scanner find the inner object; exactly one closing brace may
  // remain after it.
  auto match = jsonObjectScanner_.scan(text.substr(1));
  if (!match || trimWhitespace(match->rest) != "}") return std::nullopt;
  return decodeJSONToolCall(match->object);
}

}  // namespace LMCommon
