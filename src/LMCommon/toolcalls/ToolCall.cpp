/*
 * Converts tool calls and declarations to and from JSON and defines when two calls are equal.
 * `ToolCall::decode` hands the "function" member to `Function::decode` along with its path, so
 * errors name their place from the root. Equality compares names and ids by canonical equivalence,
 * and hashing uses the canonical form of the same strings, so the two must be changed together.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

namespace LMCommon {

// A declaration that is malformed and one whose name is really empty give the same result.
std::string toolName(const ToolDeclaration& declaration) {
  if (!declaration.is_object()) return "";
  auto function = declaration.find("function");
  if (function == declaration.end() || !function->is_object()) return "";
  auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return "";
  return name->get<std::string>();
}

ToolDeclaration makeToolDeclaration(const std::string& name, const std::string& description,
                                    const std::vector<ToolParameter>& parameters) {
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // which holds at each level written out here.
  PlainValue function = {{"name", name}, {"description", description}, {"parameters", objectSchema(parameters)}};
  return {{"type", "function"}, {"function", function}};
}

ToolCall::Function ToolCall::Function::fromPlainArguments(std::string name, const PlainValue& arguments) {
  JSONObject converted;
  // Arguments that aren't an object give a call without arguments, where `decode` throws instead.
  if (arguments.is_object())
    for (const auto& [key, value] : arguments.items()) converted[key] = JSONValue::fromPlainValue(value);
  return Function(std::move(name), std::move(converted));
}

// A missing key is reported at the path of its parent, a wrong type at the path of the key itself.
ToolCall::Function ToolCall::Function::decode(const PlainValue& json, std::vector<std::string> path) {
  if (!json.is_object()) throw DecodingError::typeMismatch(path, "a keyed container");
  auto name = json.find("name");
  if (name == json.end()) throw DecodingError::keyNotFound(path, "name");
  auto namePath = path;
  namePath.push_back("name");
  if (!name->is_string()) throw DecodingError::typeMismatch(namePath, "String");
  auto arguments = json.find("arguments");
  if (arguments == json.end()) throw DecodingError::keyNotFound(path, "arguments");
  auto argumentsPath = path;
  argumentsPath.push_back("arguments");
  if (!arguments->is_object()) throw DecodingError::typeMismatch(argumentsPath, "Dictionary<String, JSONValue>");
  JSONValue decoded = JSONValue::decode(*arguments);
  // The object check above is what allows `objectValue` to be dereferenced here.
  return Function(name->get<std::string>(), std::move(*decoded.objectValue()));
}

PlainValue ToolCall::Function::toJSON() const {
  PlainValue args = PlainValue::object();
  for (const auto& [key, value] : arguments) args[key] = value.toJSON();
  return {{"name", name}, {"arguments", args}};
}

bool operator==(const ToolCall::Function& a, const ToolCall::Function& b) {
  return canonicallyEqual(a.name, b.name) && equalJSONObjects(a.arguments, b.arguments);
}

std::size_t ToolCall::Function::hash() const {
  std::size_t seed = std::hash<std::string>{}(canonicalForm(name));
  hashCombine(seed, hashJSONObject(arguments));
  return seed;
}

ToolCall ToolCall::decode(const PlainValue& json) {
  if (!json.is_object()) throw DecodingError::typeMismatch({}, "a keyed container");
  auto function = json.find("function");
  if (function == json.end()) throw DecodingError::keyNotFound({}, "function");
  ToolCall call;
  call.function = Function::decode(*function, {"function"});
  auto id = json.find("id");
  // A null id counts as absent, and `toJSON` leaves the key out for such a call.
  if (id != json.end() && !id->is_null()) {
    if (!id->is_string()) throw DecodingError::typeMismatch({"id"}, "String");
    call.id = id->get<std::string>();
  }
  return call;
}

PlainValue ToolCall::toJSON() const {
  PlainValue out = {{"function", function.toJSON()}};
  if (id) out["id"] = *id;
  return out;
}

bool operator==(const ToolCall& a, const ToolCall& b) {
  if (!(a.function == b.function)) return false;
  if (a.id.has_value() != b.id.has_value()) return false;
  // Both ids are present or both absent by now, so testing one is enough.
  return !a.id || canonicallyEqual(*a.id, *b.id);
}

std::size_t ToolCall::hash() const {
  std::size_t seed = function.hash();
  // The 1 or 0 mixed in first separates a call without an id from one whose id is empty, which
  // equality also tells apart.
  if (id) {
    hashCombine(seed, 1);
    hashCombine(seed, std::hash<std::string>{}(canonicalForm(*id)));
  } else {
    hashCombine(seed, 0);
  }
  return seed;
}

}  // namespace LMCommon
