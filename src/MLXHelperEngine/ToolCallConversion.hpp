// The runtime's parsed tool call as the Engine API's call: the name as it
// is, the arguments carried value by value, the model's id or a fresh one.
#pragma once

#include <MLXHelperCore/GenerationEvent.hpp>
#include <MLXHelperCore/JSON.hpp>

#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

namespace MLXHelperEngine {

// Integers stay integers and doubles doubles, at any depth.
MLXHelperCore::JSON engineJSON(const LMCommon::JSONValue& value);

MLXHelperCore::GeneratedToolCall convertToolCall(const LMCommon::ToolCall& call);

}  // namespace MLXHelperEngine
