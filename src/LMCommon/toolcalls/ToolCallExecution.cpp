/*
 * Builds a JSON object from an argument map, either in plain form or as the JSON text that
 * `execute` parses into the tool's input.
 */
#include <LMCommon/toolcalls/ToolCallExecution.hpp>

namespace LMCommon {

PlainValue plainValues(const JSONObject& arguments) {
  PlainValue map = PlainValue::object();
  for (const auto& [key, value] : arguments) map[key] = value.plainValue();
  return map;
}

std::string argumentsJSONText(const JSONObject& arguments) {
  PlainValue map = PlainValue::object();
  for (const auto& [key, value] : arguments) map[key] = value.toJSON();
  return map.dump();
}

}  // namespace LMCommon
