/*
 * Walks a function block from left to right and answers with a payload, a malformed position or a
 * request for more text. No state survives between calls, so each scan starts again at the first
 * byte. toolCall passes a scanned payload to makeToolCall, which turns the raw slices into
 * arguments, and toolCallEnd uses the same scan to find the closing tag that belongs to the block.
 * The slices point into the scanned text, which must outlive them.
 */
#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

namespace {

constexpr std::string_view functionOpen = "<function=", functionClose = "</function>",
                           parameterOpen = "<parameter=", parameterClose = "</parameter>", toolCallOpen = "<tool_call>",
                           toolCallClose = "</tool_call>";

// The rest of the text is a proper beginning of the literal (it stops inside it).
bool stopsInside(std::string_view rest, std::string_view literal) {
  // An empty rest also counts, a complete literal does not: "</func" stops inside "</function>",
  // "</function>" itself does not.
  return rest.size() < literal.size() && literal.starts_with(rest);
}

}  // namespace

QwenXMLPayloadScanner::ScanResult QwenXMLPayloadScanner::scan(std::string_view text, bool atEndOfInput) {
  // Comparing byte by byte settles short texts at once: "<fu" needs more, while "<fx" is already
  // malformed.
  for (std::size_t i = 0; i < functionOpen.size(); ++i) {
    if (i == text.size()) return NeedMore{};
    if (text[i] != functionOpen[i]) return Malformed{0};
  }
  auto nameEnd = text.find('>', functionOpen.size());
  if (nameEnd == std::string_view::npos) return NeedMore{};
  Payload payload;
  auto name = text.substr(functionOpen.size(), nameEnd - functionOpen.size());
  if (name.empty() || containsWhitespace(name)) return Malformed{nameEnd + 1};
  payload.name = std::string(name);
  std::size_t at = nameEnd + 1;
  while (true) {
    at = skipWhitespace(text, at);
    auto rest = text.substr(at);
    if (rest.empty()) {
      // At the end of input a missing "</function>" is forgiven, but only between parameters; a
      // half-written tag or an unclosed value still gives NeedMore below.
      if (!atEndOfInput) return NeedMore{};
      payload.end = text.size();
      return payload;
    }
    if (stopsInside(rest, functionClose)) return NeedMore{};
    if (rest.starts_with(functionClose)) {
      payload.end = at + functionClose.size();
      return payload;
    }
    if (stopsInside(rest, parameterOpen)) return NeedMore{};
    if (!rest.starts_with(parameterOpen)) return Malformed{at};
    auto keyStart = at + parameterOpen.size();
    auto keyEnd = text.find('>', keyStart);
    if (keyEnd == std::string_view::npos) return NeedMore{};
    auto key = text.substr(keyStart, keyEnd - keyStart);
    if (key.empty() || containsWhitespace(key)) return Malformed{keyEnd + 1};
    auto valueEnd = text.find(parameterClose, keyEnd + 1);
    if (valueEnd == std::string_view::npos) return NeedMore{};
    payload.parameters.emplace_back(std::string(key), text.substr(keyEnd + 1, valueEnd - keyEnd - 1));
    at = valueEnd + parameterClose.size();
  }
}

std::optional<ToolCall> QwenXMLPayloadScanner::toolCall(std::string_view functionBlock, const ToolDeclarations& tools,
                                                        bool atEndOfInput) {
  auto result = scan(functionBlock, atEndOfInput);
  auto* payload = std::get_if<Payload>(&result);
  if (!payload) return std::nullopt;
  if (skipWhitespace(functionBlock, payload->end) != functionBlock.size()) return std::nullopt;
  return makeToolCall(payload->name, payload->parameters, tools);
}

std::optional<ToolCall> QwenXMLPayloadScanner::makeToolCall(
    const std::string& name, const std::vector<std::pair<std::string, std::string_view>>& parameters,
    const ToolDeclarations& tools) {
  // Points into schema below, so schema must stay alive and unchanged while properties is in use.
  const PlainValue* properties = nullptr;
  std::optional<PlainValue> schema;
  if (tools) schema = ToolSchemaValidator::parametersSchema(name, tools);
  if (schema && schema->is_object())
    if (auto it = schema->find("properties"); it != schema->end() && it->is_object()) properties = &*it;

  PlainValue arguments = PlainValue::object();
  for (const auto& [key, raw] : parameters) {
    std::string value(droppingOuterLineFeeds(raw));
    // Without declared properties each value stays a string, so 7 arrives as "7". In both branches
    // a repeated key keeps its last value.
    if (!properties) {
      arguments[key] = value;
      continue;
    }
    std::optional<PlainValue> own;
    if (auto it = properties->find(key); it != properties->end() && it->is_object()) own = *it;
    arguments[key] = coerceArgumentValue(JSONValue(std::move(value)), own, 0).plainValue();
  }
  return makePlainToolCall(name, arguments);
}

std::optional<std::string_view> QwenXMLPayloadScanner::unwrap(std::string_view content,
                                                              const std::optional<std::string>& startTag,
                                                              const std::optional<std::string>& endTag) {
  auto text = trimWhitespace(content);
  if (startTag && !startTag->empty() && text.starts_with(*startTag))
    text = trimWhitespace(text.substr(startTag->size()));
  // Missing tags are tolerated. An end tag followed by other text, as in "x</tool_call> y",
  // refuses the whole content.
  if (endTag && !endTag->empty()) {
    if (text.ends_with(*endTag)) return trimWhitespace(text.substr(0, text.size() - endTag->size()));
    if (text.find(*endTag) != std::string_view::npos) return std::nullopt;
  }
  return text;
}

std::optional<std::size_t> QwenXMLPayloadScanner::toolCallEnd(std::string_view text) {
  if (!text.starts_with(toolCallOpen)) return std::nullopt;
  auto at = skipWhitespace(text, toolCallOpen.size());
  if (at == text.size()) return std::nullopt;
  auto closeAt = [&](std::size_t from) -> std::optional<std::size_t> {
    from = skipWhitespace(text, from);
    if (!text.substr(from).starts_with(toolCallClose)) return std::nullopt;
    return from + toolCallClose.size();
  };
  auto rest = text.substr(at);
  if (rest.starts_with('{')) {
    auto match = JSONLeadingObjectScanner{'{'}.scan(rest);
    if (!match) return std::nullopt;
    // Subtracting the data pointers turns the object's slice into an offset in text: an object at
    // offset 12 that is 20 bytes long makes closeAt look from 32.
    return closeAt(static_cast<std::size_t>(match->object.data() - text.data()) + match->object.size());
  }
  if (rest.starts_with(functionOpen)) {
    auto result = scan(rest, false);
    auto* payload = std::get_if<Payload>(&result);
    if (!payload) return std::nullopt;
    // The scan ran on rest, so its end is relative to at and must be shifted back into text.
    return closeAt(at + payload->end);
  }
  // A partial "<function=" must wait here; the plain search below could otherwise take a closing
  // tag inside a later value for the block's own.
  if (stopsInside(rest, functionOpen)) return std::nullopt;
  auto close = text.find(toolCallClose);
  if (close == std::string_view::npos) return std::nullopt;
  return close + toolCallClose.size();
}

}  // namespace LMCommon
