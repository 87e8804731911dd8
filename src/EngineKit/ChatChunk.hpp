// What engines stream back: the ChatChunk pieces of a reply with token usage,
// timings and prompt progress, and the records that read an engine's streamed
// payloads and its metrics body leniently (unknown keys skipped, null absent).
#pragma once

#include "EngineKit/ChatRequest.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

struct ChatUsage {
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<std::int64_t> totalTokens;

  bool operator==(const ChatUsage&) const = default;
};

struct EngineTimings {
  std::optional<std::int64_t> promptN;  // prompt tokens processed; cached ones are in cacheN
  std::optional<double> promptMs;
  std::optional<double> promptPerSecond;
  std::optional<std::int64_t> predictedN;
  std::optional<double> predictedMs;
  std::optional<double> predictedPerSecond;
  std::optional<std::int64_t> cacheN;
  std::optional<std::int64_t> draftN;
  std::optional<std::int64_t> draftNAccepted;

  // Tokens in the context after the reply: promptN + cacheN + predictedN,
  // absent ones as 0; absent when promptN and predictedN both are.
  std::optional<std::int64_t> contextUsed() const;
  // draftNAccepted / draftN; absent unless draftN > 0 and draftNAccepted is there.
  std::optional<double> draftAcceptance() const;

  bool operator==(const EngineTimings&) const = default;
};

struct PromptProgress {
  std::int64_t total = 0;
  std::int64_t cache = 0;
  std::int64_t processed = 0;
  std::optional<double> timeMs;

  // processed / total within [0, 1]; 0 when total <= 0.
  double fraction() const;
  // fraction as a whole percentage, halves rounded away from zero.
  std::int64_t percent() const;

  bool operator==(const PromptProgress&) const = default;
};

// One streamed piece of a reply, carrying only what is new. The chunk with
// every field at its default is the empty chunk.
struct ChatChunk {
  std::string content;
  std::string reasoning;
  std::vector<ChatToolCallDelta> toolCalls;
  std::optional<std::string> finishReason;
  std::optional<ChatUsage> usage;
  std::optional<EngineTimings> timings;
  std::optional<PromptProgress> promptProgress;

  bool operator==(const ChatChunk&) const = default;
};

// One decoded payload of an engine's chat stream, or the error body of a
// refused request.
struct ChatCompletionChunkDTO {
  struct Choice {
    struct Delta {
      std::optional<std::string> content;
      std::optional<std::string> reasoningContent;
      std::optional<std::vector<ChatToolCallDelta>> toolCalls;
      bool operator==(const Delta&) const = default;
    };
    std::optional<Delta> delta;
    std::optional<std::string> finishReason;
    bool operator==(const Choice&) const = default;
  };
  struct APIError {
    std::optional<std::string> message;
    bool operator==(const APIError&) const = default;
  };

  std::optional<std::vector<Choice>> choices;
  std::optional<ChatUsage> usage;
  std::optional<EngineTimings> timings;
  std::optional<PromptProgress> promptProgress;
  std::optional<APIError> error;

  bool operator==(const ChatCompletionChunkDTO&) const = default;
};

// The body of an engine's metrics route.
struct MetricsDTO {
  std::optional<double> tokensPerSecond;
  std::optional<double> promptTokensPerSecond;
  std::optional<std::int64_t> contextUsed;
  std::optional<std::int64_t> contextTotal;
  std::optional<std::uint64_t> memoryBytes;

  bool operator==(const MetricsDTO&) const = default;
};

// Readers; use OrvaneCore::makeSnakeCaseJSONDecoder() for engine bodies.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatUsage& u);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, EngineTimings& t);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, PromptProgress& p);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatCompletionChunkDTO& c);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatCompletionChunkDTO::Choice& c);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatCompletionChunkDTO::Choice::Delta& c);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, ChatCompletionChunkDTO::APIError& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, MetricsDTO& m);

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::ChatUsage> {
  std::size_t operator()(const EngineKit::ChatUsage&) const;
};
template <>
struct std::hash<EngineKit::EngineTimings> {
  std::size_t operator()(const EngineKit::EngineTimings&) const;
};
template <>
struct std::hash<EngineKit::PromptProgress> {
  std::size_t operator()(const EngineKit::PromptProgress&) const;
};
template <>
struct std::hash<EngineKit::ChatChunk> {
  std::size_t operator()(const EngineKit::ChatChunk&) const;
};
