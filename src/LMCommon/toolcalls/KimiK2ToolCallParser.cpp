/*
 * Removes the section and call markers wherever they stand, then splits the rest at the argument
 * marker. The identifier on the left yields the name, and the JSON on the right goes to
 * toolCallWithJSONArguments.
 */
#include <LMCommon/toolcalls/KimiK2ToolCallParser.hpp>
#include <LMCommon/toolcalls/MistralToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::optional<ToolCall> KimiK2ToolCallParser::parse(std::string_view content, const ToolDeclarations&) const {
  constexpr std::string_view argumentBegin = "<|tool_call_argument_begin|>";
  std::string cleaned = removingAll(content, *startTag());
  cleaned = removingAll(cleaned, *endTag());
  cleaned = removingAll(cleaned, "<|tool_call_begin|>");
  cleaned = removingAll(cleaned, "<|tool_call_end|>");
  auto text = trimWhitespace(cleaned);
  auto at = text.find(argumentBegin);
  if (at == std::string_view::npos) return std::nullopt;
  auto identifier = trimWhitespace(text.substr(0, at));
  // The last colon separates the index, so earlier colons stay in the name. The index itself is
  // dropped.
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto qualified = trimWhitespace(identifier.substr(0, colon));
  auto name = qualified;
  // functions.a.b:0 gives a.b, because only the known prefix is cut. With another prefix the cut
  // is at the first dot, so tools.get:1 gives get.
  if (qualified.starts_with("functions."))
    name = qualified.substr(10);
  else if (auto dot = qualified.find('.'); dot != std::string_view::npos)
    name = qualified.substr(dot + 1);
  if (name.empty()) return std::nullopt;
  return toolCallWithJSONArguments(std::string(name), trimWhitespace(text.substr(at + argumentBegin.size())));
}

}  // namespace LMCommon
