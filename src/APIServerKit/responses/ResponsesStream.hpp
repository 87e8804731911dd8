// The state of one Responses reply: the engine's chat chunks folded into
// output items (reasoning, message, function call), the numbered events of
// the Responses stream that open, fill and close them, the response object
// and the assistant message kept for chaining. A whole reply runs the same
// fold and drops the events.
#pragma once

#include <APIServerKit/relay/NamedEvent.hpp>

#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/JSONValue.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

class APIError;

class ResponsesStream {
 public:
  using Event = NamedEvent;

  struct Item {
    enum class Kind { reasoning, message, functionCall };
    Kind kind = Kind::message;
    std::string id;
    std::string text;       // reasoning and message
    std::string callID;     // function call
    std::string name;       // function call
    std::string arguments;  // function call: the pieces so far

    // The item object, "completed" when done, else "in_progress".
    EngineKit::JSONValue json(bool done) const;
    // The content part of a message or reasoning item with its text so far.
    EngineKit::JSONValue contentPart() const;
    bool operator==(const Item&) const = default;
  };

  ResponsesStream(std::string id, std::string model, std::int64_t createdAt, EngineKit::JSONValue::Object echo);

  // "resp_" and 24 lower-case hexadecimal digits.
  static std::string newResponseID();

  std::vector<Event> start();
  std::vector<Event> consume(const EngineKit::ChatChunk& chunk);
  std::vector<Event> finish();
  Event errorEvent(const APIError& error);

  // With no status given: "incomplete" for the finish reason "length", else
  // "completed".
  EngineKit::JSONValue responseObject(std::optional<std::string> status = std::nullopt) const;
  // The reply as a chat message for the stored conversation; nothing for a
  // reply without text or calls.
  std::optional<EngineKit::JSONValue> assistantMessage() const;

  // An argument piece arrived for a call already closed by text: it was kept
  // with its call (the whole reply and the stored conversation are complete),
  // but a stream cannot pass it on.
  bool argumentsOutOfOrder() const { return argumentsOutOfOrder_; }

  const std::string& id() const { return id_; }
  const std::vector<Item>& items() const { return items_; }
  std::int64_t inputTokens() const { return inputTokens_; }
  std::int64_t outputTokens() const { return outputTokens_; }

 private:
  Event event(std::string type, EngineKit::JSONValue::Object members);
  std::vector<Event> appendText(const std::string& text, Item::Kind kind);
  std::vector<Event> appendToolCall(const EngineKit::ChatToolCallDelta& delta);
  std::vector<Event> closeOpenItems();

  std::string id_;
  std::string model_;
  std::int64_t createdAt_;
  EngineKit::JSONValue::Object echo_;
  std::vector<Item> items_;
  std::map<std::int64_t, std::size_t> toolItems_;
  std::vector<std::size_t> open_;
  std::optional<std::string> finishReason_;
  std::int64_t inputTokens_ = 0;
  std::int64_t outputTokens_ = 0;
  std::int64_t sequence_ = 0;
  bool argumentsOutOfOrder_ = false;
};

}  // namespace APIServerKit
