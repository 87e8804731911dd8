// A call's arguments as plain values (the form chat templates are filled
// from), and running a call against a typed tool.
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolError.hpp>
#include <jsontext/Parse.hpp>

#include <string>

namespace LMCommon {

// The same keys, each value converted by JSONValue::plainValue. Never fails.
PlainValue plainValues(const JSONObject& arguments);

// The arguments as compact JSON text; throws EncodingError for a double that
// JSON cannot hold.
std::string argumentsJSONText(const JSONObject& arguments);

// Runs the tool's handler on the call's arguments decoded into its input
// type. Throws ToolError::nameMismatch (before touching the arguments) when
// the tool declares another name, EncodingError when the arguments cannot be
// written as JSON, and the decoder's error when they do not fit the input
// type; the handler's own errors pass through unchanged.
template <typename Input, typename Output>
Output execute(const ToolCall& call, const Tool<Input, Output>& tool) {
  auto name = toolName(tool.schema());
  if (name != call.function.name) throw ToolError::nameMismatch(name, call.function.name);
  auto input = [&call] {
    auto text = argumentsJSONText(call.function.arguments);
    return jsontext::parseOrdered(text).template get<Input>();
  }();
  return tool.handler()(input);
}

}  // namespace LMCommon
