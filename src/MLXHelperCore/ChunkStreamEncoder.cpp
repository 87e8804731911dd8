/*
 * Shapes generation events as chat replies in two ways. The stream encoder answers each event at
 * once and remembers whether the role was sent and how many tool calls went out, so one encoder
 * serves one generation and needs its events in order. The accumulator only collects in add, and
 * completion builds the reply from what has been gathered so far. Both use toolCallDTO and choose
 * the finish reason by the same precedence.
 */
#include "MLXHelperCore/ChunkStreamEncoder.hpp"

#include "MLXHelperCore/Identifiers.hpp"
#include "MLXHelperCore/JSON.hpp"

namespace MLXHelperCore {

namespace {

// The caller decides on the index: the stream passes a running number, the whole reply passes
// none.
ToolCallDTO toolCallDTO(const GeneratedToolCall& call, std::optional<std::int64_t> index) {
  ToolCallDTO dto;
  dto.index = index;
  dto.id = call.id;
  dto.type = "function";
  dto.function.name = call.name;
  dto.function.arguments = JSON(call.arguments).serialized();
  return dto;
}

}  // namespace

std::string ChunkStreamEncoder::makeID() { return makeIdentifier("chatcmpl-"); }

ChatCompletionChunk ChunkStreamEncoder::makeChunk(ChatCompletionChunk::Delta delta,
                                                  std::optional<std::string> finishReason) {
  // The role goes only on the first chunk made here. Progress chunks and empty texts do not come
  // through this method, so they do not use it up.
  if (!sentRole_) {
    delta.role = "assistant";
    sentRole_ = true;
  }
  ChatCompletionChunk c;
  c.id = id_;
  c.object = "chat.completion.chunk";
  c.created = created_;
  c.model = model_;
  c.choices.push_back({0, std::move(delta), std::move(finishReason)});
  return c;
}

std::optional<ChatCompletionChunk> ChunkStreamEncoder::chunk(const GenerationEvent& event) {
  using Kind = GenerationEvent::Kind;
  switch (event.kind()) {
    // Built without makeChunk: the chunk has no choices, and the role remains due for the first
    // chunk with a delta.
    case Kind::promptProgress: {
      ChatCompletionChunk c;
      c.id = id_;
      c.object = "chat.completion.chunk";
      c.created = created_;
      c.model = model_;
      c.promptProgress = std::get<PromptProgress>(event.payload);
      return c;
    }
    case Kind::content: {
      const auto& text = std::get<GenerationEvent::Content>(event.payload).text;
      if (text.empty()) return std::nullopt;
      ChatCompletionChunk::Delta d;
      d.content = text;
      return makeChunk(std::move(d), std::nullopt);
    }
    case Kind::reasoning: {
      const auto& text = std::get<GenerationEvent::Reasoning>(event.payload).text;
      if (text.empty()) return std::nullopt;
      ChatCompletionChunk::Delta d;
      d.reasoningContent = text;
      return makeChunk(std::move(d), std::nullopt);
    }
    case Kind::toolCall: {
      ChatCompletionChunk::Delta d;
      // The count is read before it is raised, so the first call gets index 0 and the second 1.
      d.toolCalls = std::vector<ToolCallDTO>{toolCallDTO(std::get<GeneratedToolCall>(event.payload), toolCallCount_)};
      ++toolCallCount_;
      return makeChunk(std::move(d), std::nullopt);
    }
    case Kind::finished: {
      const auto& stats = std::get<GenerationStats>(event.payload);
      // Running into the length limit outranks tool calls: two calls followed by a length stop
      // give "length", not "tool_calls".
      std::string reason = stats.stopReason == StopReason::length ? "length"
                           : toolCallCount_ > 0                   ? "tool_calls"
                                                                  : "stop";
      // The delta is empty unless nothing was sent before; then this closing chunk also carries
      // the role.
      auto c = makeChunk({}, std::move(reason));
      c.usage = stats.usage();
      c.timings = stats.timings();
      return c;
    }
  }
  return std::nullopt;
}

// Text is appended in order of arrival, progress is ignored, and a second finished event would
// replace the first one's stats.
void CompletionAccumulator::add(const GenerationEvent& event) {
  using Kind = GenerationEvent::Kind;
  switch (event.kind()) {
    case Kind::promptProgress: break;
    case Kind::content: content += std::get<GenerationEvent::Content>(event.payload).text; break;
    case Kind::reasoning: reasoning += std::get<GenerationEvent::Reasoning>(event.payload).text; break;
    case Kind::toolCall: toolCalls.push_back(std::get<GeneratedToolCall>(event.payload)); break;
    case Kind::finished: stats = std::get<GenerationStats>(event.payload); break;
  }
}

ChatCompletion CompletionAccumulator::completion(const std::string& id, const std::string& model,
                                                 std::int64_t created) const {
  ChatCompletion::Message m;
  m.role = "assistant";
  // Content is left out only when it is empty and there are tool calls. An empty reply without
  // calls keeps "" so that it is not written as null.
  if (!(content.empty() && !toolCalls.empty())) m.content = content;
  if (!reasoning.empty()) m.reasoningContent = reasoning;
  if (!toolCalls.empty()) {
    std::vector<ToolCallDTO> calls;
    for (const auto& c : toolCalls) calls.push_back(toolCallDTO(c, std::nullopt));
    m.toolCalls = std::move(calls);
  }
  std::string reason = (stats && stats->stopReason == StopReason::length) ? "length"
                       : !toolCalls.empty()                               ? "tool_calls"
                                                                          : "stop";
  ChatCompletion r;
  r.id = id;
  r.object = "chat.completion";
  r.created = created;
  r.model = model;
  r.choices.push_back({0, std::move(m), std::move(reason)});
  // Without a finished event, usage and timings come from default stats, and the reason above
  // falls to "tool_calls" or "stop".
  GenerationStats s = stats.value_or(GenerationStats{});
  r.usage = s.usage();
  r.timings = s.timings();
  return r;
}

}  // namespace MLXHelperCore
