/*
 * Turns tool-call markup into a checked call, or into nothing at the first mismatch. parse cuts
 * the text into wrapper, invocation and parameter elements; lookUpTool reduces the named tool's
 * declaration to a ToolShape; convertValue then turns each raw parameter into a type its schema
 * allows. parseAll finds the wrappers in a longer text and hands them to parse one at a time.
 * Blank text may stand between elements, but other text there refuses the call.
 */
#include <LMCommon/toolcalls/ATEMToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeCase.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <set>

namespace LMCommon {

namespace {

bool isBlank(std::string_view text) { return skipWhitespace(text, 0) == text.size(); }

bool isWhitespaceAt(std::string_view text, std::size_t at) {
  char32_t scalar = 0;
  decodeUTF8Scalar(text, at, scalar);
  return isUnicodeWhitespace(scalar);
}

// The first occurrence of an opening name at or after `from` that is followed
// by white space, ">" or the end of the text.
std::optional<std::size_t> findOpening(std::string_view text, std::string_view opening, std::size_t from) {
  while (true) {
    auto at = text.find(opening, from);
    if (at == std::string_view::npos) return std::nullopt;
    auto after = at + opening.size();
    if (after == text.size() || text[after] == '>' || isWhitespaceAt(text, after)) return at;
    // The name only began a longer one, so the search goes on behind it: "<atem:invoker" is no
    // opening for "<atem:invoke".
    from = after;
  }
}

struct Element {
  std::string_view openingTag, inner, before, after;
};

// Pairs the first opening with the first closing tag behind it, so nested elements of one name are
// not balanced. The text on both sides is returned too, which lets parse insist that nothing else
// surrounds the invocation.
std::optional<Element> findElement(std::string_view payload, std::string_view opening, std::string_view closing) {
  auto at = findOpening(payload, opening, 0);
  if (!at) return std::nullopt;
  auto tagEnd = payload.find('>', *at);
  if (tagEnd == std::string_view::npos) return std::nullopt;
  auto closeAt = payload.find(closing, tagEnd + 1);
  if (closeAt == std::string_view::npos) return std::nullopt;
  return Element{payload.substr(*at, tagEnd + 1 - *at), payload.substr(tagEnd + 1, closeAt - tagEnd - 1),
                 payload.substr(0, *at), payload.substr(closeAt + closing.size())};
}

// Reads a quoted value from an opening tag, taken literally without decoding entities. The name
// must stand at the start of the tag or after white space, so a search for name passes over
// filename="a". An unquoted or unclosed value gives nothing.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::string pattern = std::string(name) + "=";
  std::size_t from = 0;
  while (true) {
    auto at = tag.find(pattern, from);
    if (at == std::string_view::npos) return std::nullopt;
    bool counts = at == 0;
    if (!counts) {
      // White space may be several bytes long, so step back to its lead byte before decoding.
      auto begin = at - 1;
      while (begin > 0 && (static_cast<unsigned char>(tag[begin]) & 0xC0) == 0x80) --begin;
      counts = isWhitespaceAt(tag, begin);
    }
    if (!counts) {
      from = at + 1;
      continue;
    }
    auto valueAt = at + pattern.size();
    if (valueAt >= tag.size()) return std::nullopt;
    char quote = tag[valueAt];
    if (quote != '"' && quote != '\'') return std::nullopt;
    auto end = tag.find(quote, valueAt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(valueAt + 1, end - valueAt - 1));
  }
}

struct ToolShape {
  PlainValue properties = PlainValue::object();  // name -> schema map
  std::vector<std::string> required;
  bool rejectsAdditional = false;
};

// Accepts an entry that wraps its declaration in a "function" object as well as a bare one; the
// first entry with the name wins. A tool without a parameters object gives an empty shape, which
// requires nothing and rejects no extra names.
std::optional<ToolShape> lookUpTool(std::string_view name, const ToolDeclarations& tools) {
  if (!tools) return std::nullopt;
  for (const auto& entry : *tools) {
    const PlainValue* tool = &entry;
    if (auto function = entry.find("function"); entry.is_object() && function != entry.end() && function->is_object())
      tool = &*function;
    if (!tool->is_object()) continue;
    auto toolName = tool->find("name");
    if (toolName == tool->end() || !toolName->is_string() || toolName->get_ref<const std::string&>() != name) continue;
    ToolShape shape;
    auto parameters = tool->find("parameters");
    if (parameters == tool->end() || !parameters->is_object()) return shape;
    if (auto props = parameters->find("properties"); props != parameters->end() && props->is_object())
      for (const auto& [key, schema] : props->items())
        if (schema.is_object()) shape.properties[key] = schema;
    if (auto required = parameters->find("required"); required != parameters->end() && required->is_array()) {
      std::vector<std::string> names;
      bool allStrings = true;
      for (const auto& item : *required) {
        if (!item.is_string())
          allStrings = false;
        else
          names.push_back(item.get<std::string>());
      }
      // One entry that is not a string voids the whole list, and then no parameter is required.
      if (allStrings) shape.required = std::move(names);
    }
    if (auto additional = parameters->find("additionalProperties");
        additional != parameters->end() && additional->is_boolean())
      shape.rejectsAdditional = !additional->get<bool>();
    return shape;
  }
  return std::nullopt;
}

// The type names must already be in lower case. An integer also satisfies "number", but a value of
// kind number does not satisfy "integer".
bool kindAccepted(const JSONValue& value, const std::set<std::string>& types) {
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (types.count(n)) return true;
    return false;
  };
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return has({"boolean", "bool"});
    case JSONValue::Kind::integer: return has({"integer", "int", "number"});
    case JSONValue::Kind::number: return has({"number", "float"});
    case JSONValue::Kind::string: return has({"string", "str", "text"});
    case JSONValue::Kind::array: return has({"array"});
    case JSONValue::Kind::object: return has({"object"});
    case JSONValue::Kind::null: return has({"null"});
  }
  return false;
}

// Without a schema, text that reads as a JSON container becomes that value and other text stays a
// string. A parameter typed only as string keeps its raw text, surrounding white space included;
// other types go through coercion. An empty result means the value does not fit, and parse then
// drops the whole call.
std::optional<PlainValue> convertValue(std::string_view raw, const PlainValue* schema) {
  if (!schema) {
    if (auto json = readJSONContainer(raw)) return json;
    return PlainValue(std::string(raw));
  }
  auto names = acceptedTypes(*schema);
  std::set<std::string> types;
  for (const auto& name : names) types.insert(lowercased(name));
  std::set<std::string> nonNull = types;
  nonNull.erase("null");
  bool stringTyped = !nonNull.empty();
  for (const auto& name : nonNull) stringTyped = stringTyped && (name == "string" || name == "str" || name == "text");
  if (stringTyped) {
    auto word = lowercased(trimWhitespace(raw));
    // With types string and null, " None " becomes null; with string alone the same text is kept
    // as it is.
    if (types.count("null") && (word == "null" || word == "none" || word == "nil")) return PlainValue(nullptr);
    return PlainValue(std::string(raw));
  }
  PlainValue typeSchema = {{"type", names}};
  auto coerced = coerceArgumentValue(JSONValue(std::string(trimWhitespace(raw))), typeSchema, 0);
  // The kind is checked after coercion: a value that is still a string under "integer" is refused.
  if (!kindAccepted(coerced, types)) return std::nullopt;
  return coerced.plainValue();
}

}  // namespace

std::optional<ToolCall> ATEMToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  const std::string start = *startTag(), end = *endTag();
  auto startAt = content.find(start);
  if (startAt == std::string_view::npos) return std::nullopt;
  auto endAt = content.find(end, startAt + start.size());
  if (endAt == std::string_view::npos) return std::nullopt;
  if (!isBlank(content.substr(0, startAt)) || !isBlank(content.substr(endAt + end.size()))) return std::nullopt;
  auto payload = content.substr(startAt + start.size(), endAt - startAt - start.size());
  auto invocation = findElement(payload, "<atem:invoke", "</atem:invoke>");
  if (!invocation || !isBlank(invocation->before) || !isBlank(invocation->after)) return std::nullopt;
  auto name = attribute(invocation->openingTag, "name");
  if (!name || name->empty()) return std::nullopt;
  auto tool = lookUpTool(*name, tools);
  if (!tool) return std::nullopt;

  constexpr std::string_view parameterOpen = "<atem:parameter", parameterClose = "</atem:parameter>";
  auto inner = invocation->inner;
  PlainValue arguments = PlainValue::object();
  std::size_t cursor = 0;
  // cursor stands just behind the last parameter read, and only blank text may lie between it and
  // the next opening. Required names are checked once no opening is left, because only then is
  // arguments complete.
  while (true) {
    auto at = findOpening(inner, parameterOpen, cursor);
    if (!at) {
      if (!isBlank(inner.substr(cursor))) return std::nullopt;
      for (const auto& required : tool->required)
        if (!arguments.contains(required)) return std::nullopt;
      return makePlainToolCall(*name, arguments);
    }
    if (!isBlank(inner.substr(cursor, *at - cursor))) return std::nullopt;
    auto tagEnd = inner.find('>', *at);
    if (tagEnd == std::string_view::npos) return std::nullopt;
    auto valueEnd = inner.find(parameterClose, tagEnd + 1);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    auto key = attribute(inner.substr(*at, tagEnd + 1 - *at), "name");
    if (!key || key->empty() || arguments.contains(*key)) return std::nullopt;
    const PlainValue* schema = nullptr;
    if (auto it = tool->properties.find(*key); it != tool->properties.end()) schema = &*it;
    // An undeclared parameter is refused only if additionalProperties is false; otherwise
    // convertValue gets a null schema.
    if (!schema && tool->rejectsAdditional) return std::nullopt;
    auto value = convertValue(inner.substr(tagEnd + 1, valueEnd - tagEnd - 1), schema);
    if (!value) return std::nullopt;
    arguments[*key] = std::move(*value);
    cursor = valueEnd + parameterClose.size();
  }
}

std::vector<ToolCall> ATEMToolCallParser::parseAll(std::string_view text, const ToolDeclarations& tools) const {
  const std::string start = *startTag(), end = *endTag();
  std::vector<ToolCall> calls;
  std::size_t from = 0;
  while (true) {
    auto startAt = text.find(start, from);
    if (startAt == std::string_view::npos) break;
    auto endAt = text.find(end, startAt + start.size());
    if (endAt == std::string_view::npos) break;
    // The slice keeps both tags because parse searches for them itself. A refused wrapper adds
    // nothing but does not stop the scan.
    if (auto call = parse(text.substr(startAt, endAt + end.size() - startAt), tools)) calls.push_back(std::move(*call));
    from = endAt + end.size();
  }
  return calls;
}

}  // namespace LMCommon
