// The reply bodies of chat completions: the whole reply ("chat.completion"),
// the streamed chunk ("chat.completion.chunk") and the tool call inside both.
// Absent optionals are left out, except the two members written as null.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MLXHelperCore/GenerationEvent.hpp"
#include "MLXHelperCore/UsageDTO.hpp"

namespace MLXHelperCore {

class JSONWriter;

// Used by streamed chunks and whole replies alike. The defaulted equality and the hand-written
// hash cover the same four members, so a member added here must go into hash() too.
struct ToolCallDTO {
  struct Function {
    std::optional<std::string> name;
    // JSON text of the arguments, not a nested object; toolCallDTO serializes it.
    std::optional<std::string> arguments;
    void encode(JSONWriter& w) const;
    bool operator==(const Function&) const = default;
    std::size_t hash() const { return hashValues(name, arguments); }
  };

  // Position of the call within a streamed reply, counted from 0. Whole replies leave it absent.
  std::optional<std::int64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  Function function;

  void encode(JSONWriter& w) const;
  bool operator==(const ToolCallDTO&) const = default;
  std::size_t hash() const { return hashValues(index, id, type, function); }
};

struct ChatCompletionChunk {
  struct Delta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> reasoningContent;
    std::optional<std::vector<ToolCallDTO>> toolCalls;
    void encode(JSONWriter& w) const;
    bool operator==(const Delta&) const = default;
    std::size_t hash() const { return hashValues(role, content, reasoningContent, toolCalls); }
  };
  struct Choice {
    std::int64_t index = 0;
    Delta delta;
    std::optional<std::string> finishReason;  // written as null when absent
    void encode(JSONWriter& w) const;
  };

  std::string id;
  std::string object = "chat.completion.chunk";
  std::int64_t created = 0;
  std::string model;
  // Empty in a prompt progress chunk; the other chunks made by ChunkStreamEncoder carry exactly
  // one choice.
  std::vector<Choice> choices;
  // The encoder fills usage and timings only for the finished event, so earlier chunks go out
  // without them.
  std::optional<UsageDTO> usage;
  std::optional<TimingsDTO> timings;
  std::optional<PromptProgress> promptProgress;

  void encode(JSONWriter& w) const;
};

struct ChatCompletion {
  struct Message {
    std::string role = "assistant";
    // Stays absent when the model produced tool calls and no text. An empty reply without tool
    // calls holds an empty string instead.
    std::optional<std::string> content;  // written as null when absent
    std::optional<std::string> reasoningContent;
    std::optional<std::vector<ToolCallDTO>> toolCalls;
    void encode(JSONWriter& w) const;
  };
  struct Choice {
    std::int64_t index = 0;
    Message message;
    // Plain string, unlike the optional in the chunk's choice, because a whole reply has a reason
    // even when no finished event arrived.
    std::string finishReason;
    void encode(JSONWriter& w) const;
  };

  std::string id;
  std::string object = "chat.completion";
  std::int64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  UsageDTO usage;
  TimingsDTO timings;

  void encode(JSONWriter& w) const;
};

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::ToolCallDTO);
MLXHELPERCORE_STD_HASH(MLXHelperCore::ChatCompletionChunk::Delta);
