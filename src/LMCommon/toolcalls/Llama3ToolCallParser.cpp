/*
 * Drops everything up to and including a python tag, then tries the text as JSON function objects
 * and falls back to Python-style calls. Both entry points share the same steps for cutting,
 * reading and decoding; they differ in that one returns a single call and the other accepts an
 * array.
 */
#include <LMCommon/text/UnicodeWhitespace.hpp>
#include <LMCommon/toolcalls/Llama3ToolCallParser.hpp>
#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <jsontext/Parse.hpp>

namespace LMCommon {

namespace {

std::string_view callText(std::string_view content) {
  if (auto at = content.find("<|python_tag|>"); at != std::string_view::npos)
    content = content.substr(at + std::string_view("<|python_tag|>").size());
  return trimWhitespace(content);
}

// One function object: "name" a string; "id" a string or null; "parameters"
// and "arguments" objects or null. Other members are ignored.
std::optional<ToolCall> decodeFunction(const PlainValue& object) {
  if (!object.is_object()) return std::nullopt;
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return std::nullopt;
  std::optional<std::string> id;
  // A null id counts as absent, but an id of another type rejects the whole object.
  if (auto it = object.find("id"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    id = it->get<std::string>();
  }
  const PlainValue* arguments = nullptr;
  // Both members are checked even though one is used, so an array under "arguments" rejects the
  // object despite a valid "parameters".
  for (const char* key : {"arguments", "parameters"}) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    arguments = &*it;  // "parameters", checked last, wins
  }
  // A call without arguments gets an empty object; it is static so the empty value is built once.
  static const PlainValue none = PlainValue::object();
  return makePlainToolCall(name->get<std::string>(), arguments ? *arguments : none, std::move(id));
}

// Documents nested deeper than a call's arguments may be are not read at all.
const PythonicToolCallParser& pythonStyleReader() {
  static const PythonicToolCallParser reader;
  return reader;
}

PlainValue readJSON(std::string_view text) {
  // The null value is neither object nor array, so both callers move on to the Python-style
  // reader.
  if (nestsTooDeep(text)) return PlainValue();
  return jsontext::parseOrderedOrDiscarded(text);
}

}  // namespace

std::optional<ToolCall> Llama3ToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  auto text = callText(content);
  if (auto call = decodeFunction(readJSON(text))) return call;
  return pythonStyleReader().parse(text, tools);
}

std::vector<ToolCall> Llama3ToolCallParser::parseAll(std::string_view buffer, const ToolDeclarations& tools) const {
  auto text = callText(buffer);
  auto json = readJSON(text);
  if (json.is_array()) {
    std::vector<ToolCall> calls;
    // An array counts only as a whole: one element that does not decode discards the calls before
    // it. An empty array returns no calls without trying the Python-style reader.
    bool decoded = true;
    for (const auto& element : json) {
      auto call = decodeFunction(element);
      if (!call) {
        decoded = false;
        break;
      }
      calls.push_back(std::move(*call));
    }
    if (decoded) return calls;
  }
  if (auto call = decodeFunction(json)) return {std::move(*call)};
  return pythonStyleReader().parseCalls(text, tools);
}

}  // namespace LMCommon
