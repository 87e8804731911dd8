/*
 * Splits the text at the first [ARGS] into a head, holding the name and perhaps an identifier, and
 * the JSON arguments. The helper that joins a name with JSON text into a call is shared with the
 * Kimi K2 parser.
 */
#include <LMCommon/toolcalls/MistralToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::optional<ToolCall> toolCallWithJSONArguments(std::string name, std::string_view text,
                                                  std::optional<std::string> id) {
  auto arguments = readJSONContainer(text);
  // The container may also be an array, which is refused because arguments need names.
  if (!arguments || !arguments->is_object()) return std::nullopt;
  return makePlainToolCall(std::move(name), *arguments, std::move(id));
}

std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content, const ToolDeclarations&) const {
  constexpr std::string_view tag = "[TOOL_CALLS]", args = "[ARGS]", callID = "[CALL_ID]";
  auto text = trimWhitespace(content);
  // The leading tag is optional, so text reads the same with or without it.
  if (text.starts_with(tag)) text = trimWhitespace(text.substr(tag.size()));
  auto argsAt = text.find(args);
  if (argsAt == std::string_view::npos) return std::nullopt;
  auto head = trimWhitespace(text.substr(0, argsAt));
  auto argumentText = trimWhitespace(text.substr(argsAt + args.size()));
  auto name = head;
  std::optional<std::string> id;
  // For get[CALL_ID]abc[ARGS]{} the name is get and the id abc. An empty identifier leaves the id
  // unset.
  if (auto idAt = head.find(callID); idAt != std::string_view::npos) {
    name = trimWhitespace(head.substr(0, idAt));
    auto written = trimWhitespace(head.substr(idAt + callID.size()));
    if (!written.empty()) id = std::string(written);
  }
  if (name.empty()) return std::nullopt;
  return toolCallWithJSONArguments(std::string(name), argumentText, std::move(id));
}

}  // namespace LMCommon
