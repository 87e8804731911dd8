// Reading the arguments of a tool call the model made.
#pragma once

#include <string>

#include <EngineKit/JSONValue.hpp>

namespace Orvane {

// The text of the argument `key`; none when it is missing or not a string.
inline const std::string* stringArgument(const EngineKit::JSONValue::Object& arguments, const std::string& key) {
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : it->second.stringValue();
}

}  // namespace Orvane
