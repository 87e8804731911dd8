// The sampling and output settings handed to one chat turn. A thread's own
// sampling is laid over them (ThreadSampling::applied) before the turn runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/ReasoningLevel.hpp>

namespace ChatKit {

struct GenerationSettings {
  double temperature = 0;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<EngineKit::ChatResponseFormat> responseFormat;
  std::optional<ReasoningLevel> reasoningLevel;
  std::optional<std::int64_t> topK;
  std::optional<double> minP;
  std::optional<double> presencePenalty;
  std::optional<double> repeatPenalty;
  std::optional<std::int64_t> thinkingBudget;

  bool operator==(const GenerationSettings&) const = default;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::GenerationSettings> {
  std::size_t operator()(const ChatKit::GenerationSettings& s) const;
};
