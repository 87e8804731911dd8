// The body of a chat completion request: messages (text, data-URL images,
// earlier tool calls), generation settings, tools and the output format.
// Decoding is lenient about equivalent shapes and strict about unusable
// values; problems inside message content are reported by validationProblem.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MLXHelperCore/DecodingError.hpp"
#include "MLXHelperCore/JSON.hpp"
#include "MLXHelperCore/SamplingOptions.hpp"

namespace MLXHelperCore {

struct RequestImage {
  std::vector<std::uint8_t> data;
  std::optional<std::string> mediaType;

  // Decodes a data: URL; throws RequestError (invalid) with the reason.
  static RequestImage parse(std::string_view dataURL);
  bool operator==(const RequestImage&) const = default;
  std::size_t hash() const { return hashValues(data, mediaType); }
};

struct RequestToolCall {
  struct Function {
    std::string name;
    JSON::Object arguments;
    bool operator==(const Function&) const = default;
    std::size_t hash() const { return hashValues(name, arguments); }
  };
  std::optional<std::string> id;
  Function function;
  bool operator==(const RequestToolCall&) const = default;
  std::size_t hash() const { return hashValues(id, function); }
};

struct RequestMessage {
  enum class Role { system, user, assistant, tool, developer };

  Role role = Role::user;
  std::string content;
  std::vector<RequestImage> images;
  std::optional<std::string> contentProblem;
  std::optional<std::vector<RequestToolCall>> toolCalls;
  std::optional<std::string> toolCallID;
  std::optional<std::string> name;

  static std::string_view roleText(Role r);
  bool operator==(const RequestMessage&) const = default;
  std::size_t hash() const { return hashValues(role, content, images, contentProblem, toolCalls, toolCallID, name); }
};

struct ResponseFormat {
  enum class Kind { text, jsonObject, jsonSchema };
  Kind kind = Kind::text;
  // Only for jsonSchema; schema is always present after decoding.
  std::optional<std::string> name;
  std::optional<JSON> schema;
  std::optional<bool> strict;

  bool isJSON() const { return kind != Kind::text; }
  bool operator==(const ResponseFormat&) const = default;
  std::size_t hash() const { return hashValues(kind, name, schema, strict); }
};

struct ChatCompletionRequest {
  std::optional<std::string> model;
  std::vector<RequestMessage> messages;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::vector<JSON>> tools;
  std::optional<ResponseFormat> responseFormat;
  SamplingOptions sampling;
  bool returnProgress = false;
  bool usesDiskCache = true;
  std::optional<std::map<std::string, JSON>> chatTemplateKwargs;

  // Decodes a request body; throws DecodingError.
  static ChatCompletionRequest decode(std::string_view body);
  static ChatCompletionRequest decodeDocument(const Document& document);

  std::optional<std::string> validationProblem() const;
  bool hasImages() const;
  std::optional<std::map<std::string, SendableValue>> templateContext() const;

  // The tool definitions that are objects, as plain objects for the chat
  // template with their members in the caller's order; nothing when the
  // request has no tools.
  std::optional<std::vector<SendableValue>> toolDeclarations() const;
  // The function names that the tool list offers.
  std::set<std::string> toolNames() const;
};

// Reads "stop": a string or a list of strings; nothing for absent or null.
std::optional<std::vector<std::string>> decodeStopList(const KeyedReader& body);

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::RequestImage);
MLXHELPERCORE_STD_HASH(MLXHelperCore::RequestToolCall);
MLXHELPERCORE_STD_HASH(MLXHelperCore::RequestMessage);
MLXHELPERCORE_STD_HASH(MLXHelperCore::ResponseFormat);
