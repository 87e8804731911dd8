// Turns the events of one generation into chat replies: ChunkStreamEncoder
// makes at most one streamed chunk per event; CompletionAccumulator gathers
// the events of an unstreamed reply into one ChatCompletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MLXHelperCore/ChatCompletion.hpp"
#include "MLXHelperCore/GenerationEvent.hpp"

namespace MLXHelperCore {

class ChunkStreamEncoder {
 public:
  ChunkStreamEncoder(std::string id, std::string model, std::int64_t created)
      : id_(std::move(id)), model_(std::move(model)), created_(created) {}

  // "chatcmpl-" and 24 lower-case hexadecimal digits.
  static std::string makeID();

  std::optional<ChatCompletionChunk> chunk(const GenerationEvent& event);

  const std::string& id() const { return id_; }
  const std::string& model() const { return model_; }
  std::int64_t created() const { return created_; }

 private:
  ChatCompletionChunk makeChunk(ChatCompletionChunk::Delta delta, std::optional<std::string> finishReason);

  std::string id_;
  std::string model_;
  std::int64_t created_;
  bool sentRole_ = false;
  std::int64_t toolCallCount_ = 0;
};

class CompletionAccumulator {
 public:
  void add(const GenerationEvent& event);
  ChatCompletion completion(const std::string& id, const std::string& model, std::int64_t created) const;

  std::string content;
  std::string reasoning;
  std::vector<GeneratedToolCall> toolCalls;
  std::optional<GenerationStats> stats;
};

}  // namespace MLXHelperCore
