/*
 * Turns the engine's chat chunks into the content blocks of one reply. Chunks go through consume
 * in the order they arrive, and it returns the events to send for each; finish then closes the
 * last block and gives the closing events. At most one block is open at a time, and open_ holds
 * its position in blocks_. That position is also the index clients see, so blocks are only ever
 * appended. The same blocks feed finalMessage, where a caller may ignore the events.
 */
#include <APIServerKit/anthropic/AnthropicStream.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <APIServerKit/core/ReplyIDs.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>

#include <algorithm>

namespace APIServerKit {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;

// Used for thinking and text blocks only; tool arguments have their own delta type in
// appendToolCall.
std::string_view deltaType(AnthropicStream::Block::Kind kind) {
  return kind == AnthropicStream::Block::Kind::thinking ? "thinking_delta" : "text_delta";
}

// The same word is both the type of the block and the name of the member that holds its text.
std::string_view textKey(AnthropicStream::Block::Kind kind) {
  return kind == AnthropicStream::Block::Kind::thinking ? "thinking" : "text";
}

// The type is needed twice, in the data and as the event's name, so it is copied first and moved
// only in the return. An empty member name leaves the body out, as content_block_stop needs.
AnthropicStream::Event blockEvent(std::string type, std::size_t index, std::string member, JSONValue body) {
  Object data{{"type", JSONValue(type)}, {"index", JSONValue(static_cast<std::int64_t>(index))}};
  if (!member.empty()) data.emplace(std::move(member), std::move(body));
  return {std::move(type), JSONValue(std::move(data))};
}

}  // namespace

std::string AnthropicStream::newMessageID() { return newReplyID("msg_"); }

std::vector<AnthropicStream::Event> AnthropicStream::consume(const EngineKit::ChatChunk& chunk) {
  std::vector<Event> events;
  auto take = [&events](std::vector<Event> more) {
    for (auto& e : more) events.push_back(std::move(e));
  };
  // The order decides the block order when one chunk carries several kinds: thinking comes first,
  // then text, then tool calls.
  if (!chunk.reasoning.empty()) take(appendText(Block::Kind::thinking, chunk.reasoning));
  if (!chunk.content.empty()) take(appendText(Block::Kind::text, chunk.content));
  for (const auto& delta : chunk.toolCalls) take(appendToolCall(delta));
  takeTokenCounts(chunk, inputTokens_, outputTokens_);
  // A chunk without a finish reason keeps the one already seen; a later reason replaces it.
  if (chunk.finishReason) finishReason_ = chunk.finishReason;
  return events;
}

// Continues the open block if it is of the same kind, otherwise closes it and opens a new one.
// Text "Hel" then "lo" gives one start and two deltas; text after a tool call starts another text
// block with a new index.
std::vector<AnthropicStream::Event> AnthropicStream::appendText(Block::Kind kind, const std::string& piece) {
  std::vector<Event> events;
  const Object delta{{"type", JSONValue(deltaType(kind))}, {std::string(textKey(kind)), JSONValue(piece)}};
  if (open_ && blocks_[*open_].kind == kind) {
    blocks_[*open_].text += piece;
    events.push_back(blockEvent("content_block_delta", *open_, "delta", JSONValue(delta)));
    return events;
  }
  // The stop event of the old block has to come before the start of the new one, so these events
  // go first in the list.
  events = closeOpenBlock();
  blocks_.push_back(Block{kind, piece, {}, {}});
  open_ = blocks_.size() - 1;
  // The start carries empty text although the block already stores the piece. The piece follows as
  // a delta, so a client that adds up the deltas counts it once.
  Object start{{"type", JSONValue(textKey(kind))}, {std::string(textKey(kind)), JSONValue("")}};
  if (kind == Block::Kind::thinking) start.emplace("signature", JSONValue(""));
  events.push_back(blockEvent("content_block_start", *open_, "content_block", JSONValue(std::move(start))));
  events.push_back(blockEvent("content_block_delta", *open_, "delta", JSONValue(delta)));
  return events;
}

std::vector<AnthropicStream::Event> AnthropicStream::appendToolCall(const EngineKit::ChatToolCallDelta& delta) {
  std::int64_t toolIndex = 0;
  // A piece without an index belongs to the highest tool index seen so far, or to 0 if there is
  // none. With calls 0 and 2 known, it goes to 2.
  if (delta.index)
    toolIndex = *delta.index;
  else if (!toolBlocks_.empty())
    toolIndex = toolBlocks_.rbegin()->first;
  // Points into the delta, so it is good only during this call; null when the piece has no
  // arguments.
  const std::string* arguments = delta.function && delta.function->arguments ? &*delta.function->arguments : nullptr;

  std::vector<Event> events;
  auto known = toolBlocks_.find(toolIndex);
  // An empty open_ also differs from the known position, so this covers a call whose block was
  // closed with nothing opened since.
  if (known != toolBlocks_.end() && open_ != known->second) {
    // The call's block was closed when another one opened: keep the piece
    // with its call, and note that a stream can no longer pass it on.
    if (arguments && !arguments->empty()) {
      blocks_[known->second].text += *arguments;
      argumentsOutOfOrder_ = true;
    }
    return events;
  }
  if (known == toolBlocks_.end()) {
    events = closeOpenBlock();
    // The id and name come from the first piece of the call, and later pieces are not asked for
    // them. A call without an id gets a new one, so that a tool result can refer to it.
    Block block{Block::Kind::toolUse,
                {},
                delta.id ? *delta.id : newReplyID("toolu_"),
                delta.function && delta.function->name ? *delta.function->name : ""};
    blocks_.push_back(block);
    open_ = blocks_.size() - 1;
    // The engine's tool index and the block position differ: after one text block, tool call 0
    // sits in block 1.
    toolBlocks_[toolIndex] = *open_;
    events.push_back(blockEvent("content_block_start", *open_, "content_block",
                                JSONValue(Object{{"type", JSONValue("tool_use")},
                                                 {"id", JSONValue(block.id)},
                                                 {"name", JSONValue(block.name)},
                                                 {"input", JSONValue(Object{})}})));
  }
  // At this point open_ is the block of this call, either just opened or still open from an
  // earlier piece. Empty pieces make no delta.
  if (arguments && !arguments->empty()) {
    blocks_[*open_].text += *arguments;
    events.push_back(blockEvent(
        "content_block_delta", *open_, "delta",
        JSONValue(Object{{"type", JSONValue("input_json_delta")}, {"partial_json", JSONValue(*arguments)}})));
  }
  return events;
}

// Gives no events when nothing is open, so it can be called before every new block and at the end
// of an empty reply.
std::vector<AnthropicStream::Event> AnthropicStream::closeOpenBlock() {
  std::vector<Event> events;
  if (!open_) return events;
  const std::size_t index = *open_;
  open_.reset();
  // A thinking block was started with an empty signature and gets an empty signature delta before
  // its stop; the other kinds only stop.
  if (blocks_[index].kind == Block::Kind::thinking)
    events.push_back(
        blockEvent("content_block_delta", index, "delta",
                   JSONValue(Object{{"type", JSONValue("signature_delta")}, {"signature", JSONValue("")}})));
  events.push_back(blockEvent("content_block_stop", index, "", {}));
  return events;
}

std::vector<AnthropicStream::Event> AnthropicStream::finish() {
  auto events = closeOpenBlock();
  // Usage is sent here because the counts arrive with the chunks and are complete only after the
  // last one.
  events.push_back(
      {"message_delta",
       JSONValue(Object{
           {"type", JSONValue("message_delta")},
           {"delta", JSONValue(Object{{"stop_reason", JSONValue(stopReason())}, {"stop_sequence", JSONValue()}})},
           {"usage",
            JSONValue(Object{{"input_tokens", JSONValue(inputTokens_)}, {"output_tokens", JSONValue(outputTokens_)}})},
       })});
  events.push_back({"message_stop", JSONValue(Object{{"type", JSONValue("message_stop")}})});
  return events;
}

// Running out of length wins over tool use, so a reply cut off within a call says "max_tokens". A
// tool block then gives "tool_use" whatever finish reason the engine sent. Without a finish reason
// and without tools the result is "end_turn".
std::string AnthropicStream::stopReason() const {
  if (finishReason_ == "length") return "max_tokens";
  const bool toolUse = std::ranges::any_of(blocks_, [](const Block& b) { return b.kind == Block::Kind::toolUse; });
  if (toolUse || finishReason_ == "tool_calls" || finishReason_ == "function_call") return "tool_use";
  return "end_turn";
}

// Serves both ends of a reply: with no content and a null stop reason for message_start, and with
// all the blocks for finalMessage.
JSONValue AnthropicStream::messageObject(JSONValue::Array content, std::optional<std::string> stopReason) const {
  return JSONValue(Object{
      {"id", JSONValue(id_)},
      {"type", JSONValue("message")},
      {"role", JSONValue("assistant")},
      {"model", JSONValue(model_)},
      {"content", JSONValue(std::move(content))},
      {"stop_reason", stopReason ? JSONValue(*stopReason) : JSONValue()},
      {"stop_sequence", JSONValue()},
      {"usage",
       JSONValue(Object{{"input_tokens", JSONValue(inputTokens_)}, {"output_tokens", JSONValue(outputTokens_)}})},
  });
}

// Reads the blocks as they stand, in the order they were opened, so an open block is included and
// finish need not have run.
JSONValue AnthropicStream::finalMessage() const {
  JSONValue::Array content;
  for (const auto& block : blocks_) {
    switch (block.kind) {
      case Block::Kind::thinking:
        content.push_back(JSONValue(Object{
            {"type", JSONValue("thinking")}, {"thinking", JSONValue(block.text)}, {"signature", JSONValue("")}}));
        break;
      case Block::Kind::text:
        content.push_back(JSONValue(Object{{"type", JSONValue("text")}, {"text", JSONValue(block.text)}}));
        break;
      case Block::Kind::toolUse: {
        JSONValue input{Object{}};
        try {
          auto parsed = OrvaneCore::JSONDecoder().decode<JSONValue>(block.text);
          // Text that decodes to something else, such as [1], is dropped here; cut-off text such
          // as {"a": throws. Both leave the empty object.
          if (parsed.objectValue()) input = std::move(parsed);
        } catch (...) {
          // Arguments that are not a JSON object give an empty input.
        }
        content.push_back(JSONValue(Object{{"type", JSONValue("tool_use")},
                                           {"id", JSONValue(block.id)},
                                           {"name", JSONValue(block.name)},
                                           {"input", std::move(input)}}));
        break;
      }
    }
  }
  return messageObject(std::move(content), stopReason());
}

}  // namespace APIServerKit
