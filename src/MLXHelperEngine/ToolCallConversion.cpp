/*
 * Rebuilds the runtime's JSON values as the engine's, recursing through arrays and objects, and
 * applies this to each argument of a tool call.
 */
#include <MLXHelperEngine/ToolCallConversion.hpp>

namespace MLXHelperEngine {

using LMCommon::JSONValue;
using MLXHelperCore::JSON;

JSON engineJSON(const JSONValue& value) {
  // Each accessor is dereferenced without a test because the kind just matched guarantees that its
  // value is there.
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return JSON(*value.boolValue());
    case JSONValue::Kind::integer: return JSON(*value.intValue());
    case JSONValue::Kind::number: return JSON(*value.doubleValue());
    case JSONValue::Kind::string: return JSON(*value.stringValue());
    case JSONValue::Kind::array: {
      JSON::Array array;
      for (const auto& element : *value.arrayValue()) array.push_back(engineJSON(element));
      return JSON(std::move(array));
    }
    case JSONValue::Kind::object: {
      JSON::Object object;
      for (const auto& [key, member] : *value.objectValue()) object.appendNew(key, engineJSON(member));
      return JSON(std::move(object));
    }
    // Null leaves the switch and ends at the default-constructed value below.
    case JSONValue::Kind::null: break;
  }
  return JSON();
}

MLXHelperCore::GeneratedToolCall convertToolCall(const LMCommon::ToolCall& call) {
  JSON::Object arguments;
  for (const auto& [key, value] : call.function.arguments) arguments.appendNew(key, engineJSON(value));
  // The id is passed on as it is; no fresh one is made here.
  return MLXHelperCore::GeneratedToolCall(call.id, call.function.name, std::move(arguments));
}

}  // namespace MLXHelperEngine
