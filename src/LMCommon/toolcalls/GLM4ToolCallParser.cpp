/*
 * Strips the wrapper tags, takes the text before the first "<arg_key>" as the function name, then
 * walks the key and value pairs in order. The tool declarations steer only how a value is read,
 * not whether the call is accepted. Without a name or an "<arg_key>" there is no call.
 */
#include <LMCommon/toolcalls/GLM4ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  constexpr std::string_view keyOpen = "<arg_key>", keyClose = "</arg_key>", valueOpen = "<arg_value>",
                             valueClose = "</arg_value>";
  std::string cleaned = removingAll(removingAll(content, *startTag()), *endTag());
  // text is a view into cleaned, so cleaned must stay alive and unchanged until the loop ends.
  auto text = trimWhitespace(cleaned);
  auto first = text.find(keyOpen);
  if (first == std::string_view::npos) return std::nullopt;
  auto name = std::string(trimWhitespace(text.substr(0, first)));
  if (name.empty()) return std::nullopt;

  PlainValue arguments = PlainValue::object();
  std::size_t cursor = 0;
  while (true) {
    auto k = text.find(keyOpen, cursor);
    if (k == std::string_view::npos) break;
    auto kEnd = text.find(keyClose, k + keyOpen.size());
    if (kEnd == std::string_view::npos) break;
    auto v = text.find(valueOpen, kEnd + keyClose.size());
    if (v == std::string_view::npos) break;
    auto vEnd = text.find(valueClose, v + valueOpen.size());
    if (vEnd == std::string_view::npos) break;
    auto key = std::string(trimWhitespace(text.substr(k + keyOpen.size(), kEnd - k - keyOpen.size())));
    auto value = trimWhitespace(text.substr(v + valueOpen.size(), vEnd - v - valueOpen.size()));
    // The declared type is asked first so that "[1, 2]" stays text for a string parameter;
    // elsewhere it becomes an array. Text that is no JSON container, such as 5, is stored as a
    // string.
    if (declaredType(key, name, tools) == "string") {
      arguments[key] = std::string(value);
    } else if (auto json = readJSONContainer(value)) {
      arguments[key] = std::move(*json);
    } else {
      arguments[key] = std::string(value);
    }
    cursor = vEnd + valueClose.size();
  }
  return makePlainToolCall(std::move(name), arguments);
}

}  // namespace LMCommon
