/*
 * Writes chat completion replies, whole or as chunks, as JSON through a JSONWriter. Each encode
 * method opens an object, writes its members in a fixed order and closes it, calling the encode of
 * nested parts in between. A key has to be followed directly by its one value, which is why nested
 * encodes come straight after the key call. Absent optional fields are left out, except those sent
 * through writeOrNull.
 */
#include "MLXHelperCore/ChatCompletion.hpp"

#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

namespace {

// An empty list still writes "tool_calls":[]; only an absent one drops the key.
void writeToolCalls(JSONWriter& w, const std::optional<std::vector<ToolCallDTO>>& calls) {
  if (!calls) return;
  w.key("tool_calls");
  w.beginArray();
  for (const auto& c : *calls) c.encode(w);
  w.endArray();
}

void writeOptional(JSONWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.member(key, *v);
}

void writeOrNull(JSONWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.value(*v);
  else
    w.null();
}

}  // namespace

void ToolCallDTO::Function::encode(JSONWriter& w) const {
  w.beginObject();
  writeOptional(w, "name", name);
  writeOptional(w, "arguments", arguments);
  w.endObject();
}

void ToolCallDTO::encode(JSONWriter& w) const {
  w.beginObject();
  if (index) w.member("index", *index);
  writeOptional(w, "id", id);
  writeOptional(w, "type", type);
  // The function object is written even when its name and arguments are both absent, as {}.
  w.key("function");
  function.encode(w);
  w.endObject();
}

// A delta with nothing set encodes as {}.
void ChatCompletionChunk::Delta::encode(JSONWriter& w) const {
  w.beginObject();
  writeOptional(w, "role", role);
  writeOptional(w, "content", content);
  writeOptional(w, "reasoning_content", reasoningContent);
  writeToolCalls(w, toolCalls);
  w.endObject();
}

void ChatCompletionChunk::Choice::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("index", index);
  w.key("delta");
  delta.encode(w);
  // Without a reason the key stays, with null as its value.
  writeOrNull(w, "finish_reason", finishReason);
  w.endObject();
}

void ChatCompletionChunk::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("id", id);
  w.member("object", object);
  w.member("created", created);
  w.member("model", model);
  w.key("choices");
  w.beginArray();
  for (const auto& c : choices) c.encode(w);
  w.endArray();
  // These three parts are independent of each other; a chunk carries just the ones that are set.
  if (usage) {
    w.key("usage");
    usage->encode(w);
  }
  if (timings) {
    w.key("timings");
    timings->encode(w);
  }
  if (promptProgress) {
    w.key("prompt_progress");
    promptProgress->encode(w);
  }
  w.endObject();
}

void ChatCompletion::Message::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("role", role);
  // A message without text gets "content":null, whereas a delta drops the key.
  writeOrNull(w, "content", content);
  writeOptional(w, "reasoning_content", reasoningContent);
  writeToolCalls(w, toolCalls);
  w.endObject();
}

void ChatCompletion::Choice::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("index", index);
  w.key("message");
  message.encode(w);
  w.member("finish_reason", finishReason);
  w.endObject();
}

void ChatCompletion::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("id", id);
  w.member("object", object);
  w.member("created", created);
  w.member("model", model);
  w.key("choices");
  w.beginArray();
  for (const auto& c : choices) c.encode(w);
  w.endArray();
  // Unlike in a chunk, usage and timings are not optional here, so both keys are written every
  // time.
  w.key("usage");
  usage.encode(w);
  w.key("timings");
  timings.encode(w);
  w.endObject();
}

}  // namespace MLXHelperCore
