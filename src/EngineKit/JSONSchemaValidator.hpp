// JSONSchemaValidator: checks a JSON value against a JSON Schema written as a
// JSONValue. A fixed subset of keywords is understood ("type", "enum",
// "const", the numeric bounds, string and array lengths, "items",
// "properties", "required", "additionalProperties", "allOf", "anyOf",
// "oneOf"); every other keyword is ignored. The whole value is walked and
// every problem is returned with a JSON Pointer path. Nothing here throws.
#pragma once

#include "EngineKit/ChatRequest.hpp"
#include "EngineKit/JSONValue.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit::JSONSchemaValidator {

struct ValidationError {
  // JSON Pointer to the failing value; empty for the root.
  std::string path;
  std::string message;

  // "<path>: <message>", with "/" standing for the root.
  std::string description() const;

  bool operator==(const ValidationError&) const = default;
};

// Errors in the order found; empty when the value is valid.
std::vector<ValidationError> validate(const JSONValue& value, const JSONValue& schema);
// Unreadable text gives the single root error "Not valid JSON". (Named apart
// from `validate` because a string converts to a JSONValue too.)
std::vector<ValidationError> validateText(std::string_view text, const JSONValue& schema);
// Checks a model's reply against a chat request's response format.
std::vector<ValidationError> validateText(std::string_view text, const ChatResponseFormat& format);

// The one JSON value the text holds (scalars included), after trimming white
// space; nothing when the text is empty or not JSON.
std::optional<JSONValue> parse(std::string_view text);

}  // namespace EngineKit::JSONSchemaValidator

template <>
struct std::hash<EngineKit::JSONSchemaValidator::ValidationError> {
  std::size_t operator()(const EngineKit::JSONSchemaValidator::ValidationError& e) const {
    std::size_t seed = std::hash<std::string>{}(e.path);
    EngineKit::hashCombine(seed, std::hash<std::string>{}(e.message));
    return seed;
  }
};
