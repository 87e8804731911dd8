// The sampling and output settings handed to one chat turn. A thread's own
// sampling is laid over them (ThreadSampling::applied) before the turn runs,
// and a model's recommended sampling with apply(); defaultThinkingBudget gives
// the reasoning allowance of a level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <EngineKit/ChatRequest.hpp>

#include <OrvaneCore/models/SamplingPreset.hpp>

#include <ChatKit/records/ReasoningLevel.hpp>

namespace ChatKit {

struct GenerationSettings {
  GenerationSettings() = default;
  // The settings every turn fixes; the sampling cuts, penalties and the
  // thinking budget start unset.
  explicit GenerationSettings(double temperature, std::optional<double> topP = std::nullopt,
                              std::optional<std::int64_t> maxTokens = std::nullopt,
                              std::optional<EngineKit::ChatResponseFormat> responseFormat = std::nullopt,
                              std::optional<ReasoningLevel> reasoningLevel = std::nullopt);

  // Reasoning tokens allowed before the model is told to answer: none for
  // off; else 1024 (low), 4096 (medium or no level) or 12288 (high), held to
  // three quarters of a reply limit of 1 or more, and 128 for a limit of 170
  // or less.
  static std::optional<std::int64_t> defaultThinkingBudget(std::optional<ReasoningLevel> level,
                                                           std::optional<std::int64_t> maxTokens);

  // Lays a model's recommended sampling over these settings: each value the
  // preset has replaces the settings' one, except that a top-p of 1 or more
  // (or not a number) removes the top-p; `keepTemperature` and `keepTopP`
  // leave those two alone. The reply limit, format, level and budget stay.
  void apply(const std::optional<OrvaneCore::SamplingPreset>& preset, bool keepTemperature, bool keepTopP);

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
