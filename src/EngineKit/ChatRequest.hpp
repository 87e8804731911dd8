// The chat request as the application hands it to any engine: messages with
// text and image parts, tool calls (whole and as streamed pieces), sampling
// settings and the required reply form. Written as the engines' JSON body
// (snake_case keys, sorted, absent fields left out); messages also read back.
#pragma once

#include "EngineKit/JSONValue.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

enum class ChatRole { system, user, assistant, tool };

// One piece of rich message content: a run of text or an image URL.
struct ChatContentPart {
  enum class Kind { text, imageURL };
  Kind kind = Kind::text;
  std::string value;  // the text, or the image's URL

  static ChatContentPart text(std::string t) { return {Kind::text, std::move(t)}; }
  static ChatContentPart imageURL(std::string url) { return {Kind::imageURL, std::move(url)}; }
  // "data:<mimeType>;base64,<standard padded base64 of data>"
  static ChatContentPart image(const std::vector<std::uint8_t>& data, const std::string& mimeType);

  bool operator==(const ChatContentPart&) const = default;
};

struct ChatToolCall {
  struct Function {
    std::string name;
    std::string arguments;  // JSON text, never parsed here
    bool operator==(const Function&) const = default;
  };

  std::string id;
  std::string type = "function";
  Function function;

  ChatToolCall() = default;
  ChatToolCall(std::string id, Function function) : id(std::move(id)), function(std::move(function)) {}
  ChatToolCall(std::string id, std::string type, Function function)
      : id(std::move(id)), type(std::move(type)), function(std::move(function)) {}

  bool operator==(const ChatToolCall&) const = default;
};

// One streamed piece of a tool call; pieces of one call share an index.
struct ChatToolCallDelta {
  struct Function {
    std::optional<std::string> name;
    std::optional<std::string> arguments;  // a fragment of the JSON text
    bool operator==(const Function&) const = default;
  };

  std::optional<std::int64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<Function> function;

  bool operator==(const ChatToolCallDelta&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::user;
  // With parts present, always the text parts joined with a line feed.
  std::string content;
  std::optional<std::vector<ChatContentPart>> parts;
  std::optional<std::vector<ChatToolCall>> toolCalls;
  std::optional<std::string> toolCallID;  // on a tool message: the id of the call it answers
  std::optional<std::string> name;

  ChatMessage() = default;
  ChatMessage(ChatRole role, std::string content, std::optional<std::vector<ChatToolCall>> toolCalls = {},
              std::optional<std::string> toolCallID = {}, std::optional<std::string> name = {})
      : role(role),
        content(std::move(content)),
        toolCalls(std::move(toolCalls)),
        toolCallID(std::move(toolCallID)),
        name(std::move(name)) {}
  ChatMessage(ChatRole role, std::vector<ChatContentPart> parts);

  std::size_t imageCount() const;

  bool operator==(const ChatMessage&) const = default;
};

// The required form of the reply.
struct ChatResponseFormat {
  enum class Kind { text, jsonObject, jsonSchema };
  Kind kind = Kind::text;
  // Only for jsonSchema.
  std::string name;
  JSONValue schema;
  bool strict = false;

  static ChatResponseFormat text() { return {}; }
  static ChatResponseFormat jsonObject() { return {Kind::jsonObject, {}, {}, false}; }
  static ChatResponseFormat jsonSchema(std::string name, JSONValue schema, bool strict) {
    return {Kind::jsonSchema, std::move(name), std::move(schema), strict};
  }

  // The object written on the wire; its keys are not converted.
  JSONValue jsonValue() const;

  bool operator==(const ChatResponseFormat&) const = default;
};

struct ChatRequest {
  struct StreamOptions {
    bool includeUsage = true;
    bool operator==(const StreamOptions&) const = default;
  };

  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = true;
  std::optional<StreamOptions> streamOptions;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::vector<JSONValue>> tools;  // each exactly as the caller built it
  std::optional<ChatResponseFormat> responseFormat;
  std::optional<std::string> reasoningEffort;
  std::optional<std::map<std::string, JSONValue>> chatTemplateKwargs;
  std::optional<bool> parallelToolCalls;
  std::optional<std::string> grammar;
  std::optional<bool> returnProgress;
  std::optional<std::int64_t> topK;
  std::optional<double> minP;
  std::optional<double> presencePenalty;
  std::optional<double> repeatPenalty;
  std::optional<std::int64_t> thinkingBudgetTokens;
  std::optional<std::string> reasoningBudgetMessage;

  ChatRequest() = default;
  // A streamed request that asks for usage; the fields not taken here are
  // absent and may be set afterwards.
  ChatRequest(std::string model, std::vector<ChatMessage> messages, std::optional<double> temperature = {},
              std::optional<double> topP = {}, std::optional<std::int64_t> maxTokens = {},
              std::optional<std::vector<std::string>> stop = {}, std::optional<std::vector<JSONValue>> tools = {},
              std::optional<ChatResponseFormat> responseFormat = {}, std::optional<std::string> reasoningEffort = {},
              std::optional<std::map<std::string, JSONValue>> chatTemplateKwargs = {});

  bool operator==(const ChatRequest&) const = default;
};

// JSON coding. Written through any encoder (the engines get
// OrvaneCore::makeSnakeCaseJSONEncoder()); a non-finite number throws
// EncodingError. Messages, parts, tool calls and tool-call pieces are read
// through a decoder; failures throw DecodingError (KeyedDecodingError with
// the key path where a member is at fault).
OrvaneCore::JSON toJSON(const ChatRequest& r, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const ChatRequest::StreamOptions& o, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const ChatResponseFormat& f, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const ChatMessage& m, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const ChatContentPart& p, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const ChatToolCall& c, const OrvaneCore::JSONEncoder& e);

// The body an engine is sent: the snake-case encoder's text with the keys of
// the request's own records sorted, while the caller's JSON values (tools,
// the response format's schema, chat-template arguments) keep their members
// in the order their author gave them. Throws EncodingError as toJSON does.
std::string engineRequestBody(const ChatRequest& r);

void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatMessage& m);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatContentPart& p);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatToolCall& c);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatToolCall::Function& f);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatToolCallDelta& c);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatToolCallDelta::Function& f);

}  // namespace EngineKit

namespace OrvaneCore {
template <>
struct RawValues<EngineKit::ChatRole> {
  static constexpr std::string_view typeName = "ChatRole";
  static constexpr std::array<std::pair<EngineKit::ChatRole, std::string_view>, 4> table{{
      {EngineKit::ChatRole::system, "system"},
      {EngineKit::ChatRole::user, "user"},
      {EngineKit::ChatRole::assistant, "assistant"},
      {EngineKit::ChatRole::tool, "tool"},
  }};
};
}  // namespace OrvaneCore

namespace EngineKit {
template <class J>
void to_json(J& j, const ChatRole& r) {
  j = std::string(OrvaneCore::rawValue(r));
}
template <class J>
void from_json(const J& j, ChatRole& r) {
  r = OrvaneCore::decodeRawValue<ChatRole>(j);
}
}  // namespace EngineKit

template <>
struct std::hash<EngineKit::ChatContentPart> {
  std::size_t operator()(const EngineKit::ChatContentPart&) const;
};
template <>
struct std::hash<EngineKit::ChatToolCall> {
  std::size_t operator()(const EngineKit::ChatToolCall&) const;
};
template <>
struct std::hash<EngineKit::ChatToolCallDelta> {
  std::size_t operator()(const EngineKit::ChatToolCallDelta&) const;
};
template <>
struct std::hash<EngineKit::ChatMessage> {
  std::size_t operator()(const EngineKit::ChatMessage&) const;
};
template <>
struct std::hash<EngineKit::ChatResponseFormat> {
  std::size_t operator()(const EngineKit::ChatResponseFormat&) const;
};
template <>
struct std::hash<EngineKit::ChatRequest> {
  std::size_t operator()(const EngineKit::ChatRequest&) const;
};
