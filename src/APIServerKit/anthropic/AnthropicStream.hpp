// The state of one Anthropic Messages reply: engine chat chunks turned into
// typed content blocks (thinking, text, tool use), the events that open, fill
// and close them, and the whole message for a reply that is not streamed.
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

class AnthropicStream {
 public:
  using Event = NamedEvent;

  struct Block {
    enum class Kind { thinking, text, toolUse };
    Kind kind = Kind::text;
    std::string text;  // thinking and text: the text so far; tool use: the arguments so far
    std::string id;    // tool use only
    std::string name;  // tool use only
    bool operator==(const Block&) const = default;
  };

  AnthropicStream(std::string id, std::string model) : id_(std::move(id)), model_(std::move(model)) {}

  // "msg_" and 24 lower-case hexadecimal digits.
  static std::string newMessageID();

  std::vector<Event> consume(const EngineKit::ChatChunk& chunk);
  std::vector<Event> finish();
  std::string stopReason() const;
  EngineKit::JSONValue messageObject(EngineKit::JSONValue::Array content, std::optional<std::string> stopReason) const;
  EngineKit::JSONValue finalMessage() const;

  // An argument piece arrived for a tool call whose block was already
  // closed. It was kept in its block (so finalMessage() is whole), but a
  // stream cannot pass it on any more.
  bool argumentsOutOfOrder() const { return argumentsOutOfOrder_; }

  const std::vector<Block>& blocks() const { return blocks_; }
  std::int64_t inputTokens() const { return inputTokens_; }
  std::int64_t outputTokens() const { return outputTokens_; }

 private:
  std::vector<Event> appendText(Block::Kind kind, const std::string& piece);
  std::vector<Event> appendToolCall(const EngineKit::ChatToolCallDelta& delta);
  std::vector<Event> closeOpenBlock();

  std::string id_;
  std::string model_;
  std::vector<Block> blocks_;
  std::map<std::int64_t, std::size_t> toolBlocks_;
  std::optional<std::size_t> open_;
  std::optional<std::string> finishReason_;
  std::int64_t inputTokens_ = 0;
  std::int64_t outputTokens_ = 0;
  bool argumentsOutOfOrder_ = false;
};

}  // namespace APIServerKit
