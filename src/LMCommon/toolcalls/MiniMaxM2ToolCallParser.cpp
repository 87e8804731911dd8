/*
 * Finds the first invoke element by plain substring search, takes the tool name from its opening
 * tag and steps through the parameter elements inside. Values start out as strings and are coerced
 * with the property schemas of the named tool, so the name has to be known before the parameters
 * are read.
 */
#include <LMCommon/toolcalls/MiniMaxM2ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  constexpr std::string_view invoke = "<invoke name=", invokeEnd = "</invoke>",
                             parameter = "<parameter name=", parameterEnd = "</parameter>";
  std::string cleaned = removingAll(removingAll(content, *startTag()), *endTag());
  auto text = trimWhitespace(cleaned);
  auto invokeAt = text.find(invoke);
  if (invokeAt == std::string_view::npos) return std::nullopt;
  auto bodyStart = invokeAt + invoke.size();
  // The body stops at the first closing tag after the name, even if that tag stands inside a
  // parameter value. Without a closing tag there is no call.
  auto endAt = text.find(invokeEnd, bodyStart);
  if (endAt == std::string_view::npos) return std::nullopt;
  auto body = text.substr(bodyStart, endAt - bodyStart);
  auto nameEnd = body.find('>');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  auto name = strippingMatchingQuotes(body.substr(0, nameEnd));
  if (name.empty()) return std::nullopt;
  auto properties = parameterProperties(name, tools);

  PlainValue arguments = PlainValue::object();
  auto rest = body.substr(nameEnd + 1);
  std::size_t from = 0;
  while (true) {
    auto open = rest.find(parameter, from);
    if (open == std::string_view::npos) break;
    auto close = rest.find('>', open + parameter.size());
    if (close == std::string_view::npos) break;
    auto key = strippingMatchingQuotes(rest.substr(open + parameter.size(), close - open - parameter.size()));
    auto valueEnd = rest.find(parameterEnd, close + 1);
    if (valueEnd == std::string_view::npos) break;
    auto value = droppingOuterLineFeeds(trimmingSpaces(rest.substr(close + 1, valueEnd - close - 1)));
    std::optional<PlainValue> schema;
    // An undeclared parameter, or one whose declaration is not an object, is still kept and goes
    // through coercion without a schema.
    if (auto it = properties.find(key); it != properties.end() && it->is_object()) schema = *it;
    // Assigning by key means a repeated parameter keeps its last value.
    arguments[key] = coerceArgumentValue(JSONValue(std::string(value)), schema, 0).plainValue();
    // Continuing after the closing tag keeps an opening parameter tag written inside a value from
    // being read as another argument.
    from = valueEnd + parameterEnd.size();
  }
  return makePlainToolCall(name, arguments);
}

}  // namespace LMCommon
