/*
 * Folds engine chat chunks into a growing list of output items and returns the events that
 * announce each change. The calls go start, consume for each chunk, then finish. Text and tool
 * call pieces open items in items_, whose positions serve as output_index and so must never shift,
 * while open_ lists the positions not yet closed. All events draw their numbers from one counter,
 * so they have to be sent in the order they were made. The response object and the assistant
 * message are built from the same items without changing the state.
 */
#include <APIServerKit/responses/ResponsesStream.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/ReplyIDs.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>

#include <algorithm>

namespace APIServerKit {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
using Array = JSONValue::Array;
using ItemKind = ResponsesStream::Item::Kind;

JSONValue outputIndex(std::size_t position) { return JSONValue(static_cast<std::int64_t>(position)); }

}  // namespace

// Used twice in an item's life: with empty text in the event that adds the part, and with the full
// text once the item is closed.
JSONValue ResponsesStream::Item::contentPart() const {
  if (kind == ItemKind::reasoning)
    return JSONValue(Object{{"type", JSONValue("reasoning_text")}, {"text", JSONValue(text)}});
  return JSONValue(Object{{"type", JSONValue("output_text")},
                          {"text", JSONValue(text)},
                          {"annotations", JSONValue(Array{})},
                          {"logprobs", JSONValue(Array{})}});
}

// An item that is not done shows no content, because its text travels in the delta events. A
// finished call without arguments gives "{}", so a client that parses the field gets valid JSON;
// while the call is open the field holds just the pieces so far.
JSONValue ResponsesStream::Item::json(bool done) const {
  const JSONValue status(done ? "completed" : "in_progress");
  switch (kind) {
    case ItemKind::message:
      return JSONValue(Object{{"id", JSONValue(id)},
                              {"type", JSONValue("message")},
                              {"status", status},
                              {"role", JSONValue("assistant")},
                              {"content", done ? JSONValue(Array{contentPart()}) : JSONValue(Array{})}});
    case ItemKind::reasoning:
      return JSONValue(Object{{"id", JSONValue(id)},
                              {"type", JSONValue("reasoning")},
                              {"status", status},
                              {"summary", JSONValue(Array{})},
                              {"content", done ? JSONValue(Array{contentPart()}) : JSONValue(Array{})}});
    case ItemKind::functionCall:
      return JSONValue(Object{{"id", JSONValue(id)},
                              {"type", JSONValue("function_call")},
                              {"status", status},
                              {"call_id", JSONValue(callID)},
                              {"name", JSONValue(name)},
                              {"arguments", JSONValue(done && arguments.empty() ? "{}" : arguments)}});
  }
  return JSONValue();
}

ResponsesStream::ResponsesStream(std::string id, std::string model, std::int64_t createdAt, Object echo)
    : id_(std::move(id)), model_(std::move(model)), createdAt_(createdAt), echo_(std::move(echo)) {}

std::string ResponsesStream::newResponseID() { return newReplyID("resp_"); }

// The type is copied into the members before it is moved into the result, so that order matters.
// Numbers begin at 0: the two start events take 0 and 1, and the first item added takes 2. Events
// that a caller drops use up numbers as well.
ResponsesStream::Event ResponsesStream::event(std::string type, Object members) {
  members.insert_or_assign("type", JSONValue(type));
  members.insert_or_assign("sequence_number", JSONValue(sequence_++));
  return {std::move(type), JSONValue(std::move(members))};
}

std::vector<ResponsesStream::Event> ResponsesStream::start() {
  std::vector<Event> events;
  for (const char* type : {"response.created", "response.in_progress"})
    events.push_back(event(type, Object{{"response", responseObject("in_progress")}}));
  return events;
}

// Within one chunk reasoning is handled before content and content before tool calls. A chunk
// carrying both kinds of text therefore closes the reasoning item and opens a message after it.
std::vector<ResponsesStream::Event> ResponsesStream::consume(const EngineKit::ChatChunk& chunk) {
  std::vector<Event> events;
  auto take = [&events](std::vector<Event> more) {
    for (auto& e : more) events.push_back(std::move(e));
  };
  if (!chunk.reasoning.empty()) take(appendText(chunk.reasoning, ItemKind::reasoning));
  if (!chunk.content.empty()) take(appendText(chunk.content, ItemKind::message));
  for (const auto& delta : chunk.toolCalls) take(appendToolCall(delta));
  takeTokenCounts(chunk, inputTokens_, outputTokens_);
  // A later chunk without a finish reason leaves the earlier one standing.
  if (chunk.finishReason) finishReason_ = chunk.finishReason;
  return events;
}

std::vector<ResponsesStream::Event> ResponsesStream::appendText(const std::string& text, ItemKind kind) {
  std::vector<Event> events;
  // Text continues an item only if that item is the sole open one and of the same kind. After
  // reasoning at position 0, the first content piece closes it and opens a message at position 1;
  // two open calls would both be closed first.
  if (open_.size() != 1 || items_[open_.front()].kind != kind) {
    events = closeOpenItems();
    items_.push_back(Item{kind, newReplyID(kind == ItemKind::reasoning ? "rs_" : "msg_"), {}, {}, {}, {}});
    const std::size_t position = items_.size() - 1;
    open_ = {position};
    // Both opening events are built before the piece is appended, so they show an empty item and
    // the first delta carries the whole first piece.
    events.push_back(event("response.output_item.added",
                           Object{{"output_index", outputIndex(position)}, {"item", items_[position].json(false)}}));
    events.push_back(event("response.content_part.added", Object{{"item_id", JSONValue(items_[position].id)},
                                                                 {"output_index", outputIndex(position)},
                                                                 {"content_index", JSONValue(0)},
                                                                 {"part", items_[position].contentPart()}}));
  }
  const std::size_t position = open_.front();
  // This reference is taken only after the possible push_back above, which may move the vector's
  // elements.
  Item& item = items_[position];
  item.text += text;
  Object delta{{"item_id", JSONValue(item.id)},
               {"output_index", outputIndex(position)},
               {"content_index", JSONValue(0)},
               {"delta", JSONValue(text)}};
  if (kind == ItemKind::message) {
    delta.emplace("logprobs", JSONValue(Array{}));
    events.push_back(event("response.output_text.delta", std::move(delta)));
  } else {
    events.push_back(event("response.reasoning_text.delta", std::move(delta)));
  }
  return events;
}

std::vector<ResponsesStream::Event> ResponsesStream::appendToolCall(const EngineKit::ChatToolCallDelta& delta) {
  std::int64_t key = 0;
  // A piece without an index goes to the known call with the highest index, or becomes call 0 when
  // there is none yet. With calls 0 and 1 known, it belongs to 1.
  if (delta.index)
    key = *delta.index;
  else if (!toolItems_.empty())
    key = toolItems_.rbegin()->first;
  const std::string* name = delta.function && delta.function->name ? &*delta.function->name : nullptr;
  const std::string* arguments = delta.function && delta.function->arguments ? &*delta.function->arguments : nullptr;

  std::vector<Event> events;
  std::size_t position = 0;
  if (auto known = toolItems_.find(key); known != toolItems_.end()) {
    position = known->second;
    if (std::ranges::find(open_, position) == open_.end()) {
      // The call was closed when text came in between: the piece stays with
      // its call, and a stream can no longer pass it on.
      Item& closed = items_[position];
      if (closed.name.empty() && name) closed.name = *name;
      // An empty piece adds nothing a stream would have to pass on, so it does not raise the flag.
      if (arguments && !arguments->empty()) {
        closed.arguments += *arguments;
        argumentsOutOfOrder_ = true;
      }
      return events;
    }
  } else {
    // Open items are either one text item or a run of calls, never a mix, so looking at the last
    // one is enough. Calls stay open side by side, which lets pieces for calls 0 and 1 arrive
    // interleaved.
    if (!open_.empty() && items_[open_.back()].kind != ItemKind::functionCall) events = closeOpenItems();
    // The engine's call ID is kept if the first piece has one; otherwise one is generated, so that
    // a tool result can always name its call. The item's own ID is separate from it.
    items_.push_back(Item{ItemKind::functionCall,
                          newReplyID("fc_"),
                          {},
                          delta.id ? *delta.id : newReplyID("call_"),
                          name ? *name : "",
                          {}});
    position = items_.size() - 1;
    toolItems_[key] = position;
    open_.push_back(position);
    events.push_back(event("response.output_item.added",
                           Object{{"output_index", outputIndex(position)}, {"item", items_[position].json(false)}}));
  }
  Item& item = items_[position];
  // The first non-empty name wins; later ones are neither appended nor allowed to replace it. A
  // name that comes after the opening piece reaches the client with the closing events.
  if (item.name.empty() && name) item.name = *name;
  if (arguments && !arguments->empty()) {
    item.arguments += *arguments;
    events.push_back(event("response.function_call_arguments.delta", Object{{"item_id", JSONValue(item.id)},
                                                                            {"output_index", outputIndex(position)},
                                                                            {"delta", JSONValue(*arguments)}}));
  }
  return events;
}

// Closes items in the order they were opened. A text item gives three events (text, content part,
// item) and a call gives two (arguments, item), so two open calls produce four.
std::vector<ResponsesStream::Event> ResponsesStream::closeOpenItems() {
  std::vector<Event> events;
  for (const std::size_t position : open_) {
    const Item& item = items_[position];
    const JSONValue itemID(item.id);
    if (item.kind == ItemKind::functionCall) {
      events.push_back(event("response.function_call_arguments.done",
                             Object{{"item_id", itemID},
                                    {"output_index", outputIndex(position)},
                                    {"name", JSONValue(item.name)},
                                    {"arguments", JSONValue(item.arguments.empty() ? "{}" : item.arguments)}}));
    } else {
      Object done{{"item_id", itemID},
                  {"output_index", outputIndex(position)},
                  {"content_index", JSONValue(0)},
                  {"text", JSONValue(item.text)}};
      if (item.kind == ItemKind::message) {
        done.emplace("logprobs", JSONValue(Array{}));
        events.push_back(event("response.output_text.done", std::move(done)));
      } else {
        events.push_back(event("response.reasoning_text.done", std::move(done)));
      }
      events.push_back(event("response.content_part.done", Object{{"item_id", itemID},
                                                                  {"output_index", outputIndex(position)},
                                                                  {"content_index", JSONValue(0)},
                                                                  {"part", item.contentPart()}}));
    }
    events.push_back(
        event("response.output_item.done", Object{{"output_index", outputIndex(position)}, {"item", item.json(true)}}));
  }
  // Emptying the list is what keeps an item from being closed twice, for instance by text and
  // again by finish.
  open_.clear();
  return events;
}

// Items are closed first so that their events precede the final one. With no finish reason the
// comparison is false and the reply counts as completed; responseObject applies the same test, so
// event name and status agree.
std::vector<ResponsesStream::Event> ResponsesStream::finish() {
  auto events = closeOpenItems();
  const bool incomplete = finishReason_ == "length";
  events.push_back(
      event(incomplete ? "response.incomplete" : "response.completed", Object{{"response", responseObject()}}));
  return events;
}

// Takes the next number in the sequence and leaves open items unclosed. An error without a code
// sends null.
ResponsesStream::Event ResponsesStream::errorEvent(const APIError& error) {
  return event("error", Object{{"code", error.code ? JSONValue(*error.code) : JSONValue()},
                               {"message", JSONValue(error.message)},
                               {"param", JSONValue()}});
}

JSONValue ResponsesStream::responseObject(std::optional<std::string> status) const {
  const std::string state = status.value_or(finishReason_ == "length" ? "incomplete" : "completed");
  // The echoed request fields form the base, and the assignments below replace any of the same
  // name, so an echo can never override the ID, status or output.
  Object response = echo_;
  response.insert_or_assign("id", JSONValue(id_));
  response.insert_or_assign("object", JSONValue("response"));
  response.insert_or_assign("created_at", JSONValue(createdAt_));
  response.insert_or_assign("status", JSONValue(state));
  response.insert_or_assign("model", JSONValue(model_));
  response.insert_or_assign("error", JSONValue());
  response.insert_or_assign("incomplete_details", state == "incomplete"
                                                      ? JSONValue(Object{{"reason", JSONValue("max_output_tokens")}})
                                                      : JSONValue());
  // The start events are made before any chunk has been read, so there is no output or token count
  // to show yet.
  if (state == "in_progress") {
    response.insert_or_assign("output", JSONValue(Array{}));
    response.insert_or_assign("usage", JSONValue());
    return JSONValue(std::move(response));
  }
  Array output;
  for (const auto& item : items_) output.push_back(item.json(true));
  response.insert_or_assign("output", JSONValue(std::move(output)));
  response.insert_or_assign(
      "usage", JSONValue(Object{{"input_tokens", JSONValue(inputTokens_)},
                                {"input_tokens_details", JSONValue(Object{{"cached_tokens", JSONValue(0)}})},
                                {"output_tokens", JSONValue(outputTokens_)},
                                {"output_tokens_details", JSONValue(Object{{"reasoning_tokens", JSONValue(0)}})},
                                {"total_tokens", JSONValue(inputTokens_ + outputTokens_)}}));
  return JSONValue(std::move(response));
}

// Text from every message item is joined into one string and the calls are gathered in order: "A",
// a call, then "B" gives the content "AB" with one tool call. Reasoning is left out.
std::optional<JSONValue> ResponsesStream::assistantMessage() const {
  std::string text;
  Array calls;
  for (const auto& item : items_) {
    if (item.kind == ItemKind::message) text += item.text;
    if (item.kind == ItemKind::functionCall)
      calls.push_back(JSONValue(Object{
          {"id", JSONValue(item.callID)},
          {"type", JSONValue("function")},
          {"function", JSONValue(Object{{"name", JSONValue(item.name)},
                                        {"arguments", JSONValue(item.arguments.empty() ? "{}" : item.arguments)}})}}));
  }
  if (text.empty() && calls.empty()) return std::nullopt;
  // A reply of calls alone has null content, and tool_calls is left off entirely when there are
  // none.
  Object message{{"role", JSONValue("assistant")}, {"content", text.empty() ? JSONValue() : JSONValue(text)}};
  if (!calls.empty()) message.emplace("tool_calls", JSONValue(std::move(calls)));
  return JSONValue(std::move(message));
}

}  // namespace APIServerKit
