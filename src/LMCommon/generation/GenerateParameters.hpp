// Every setting of one generation: prefill, token limit, cache sizing and
// compression (typed or through the five legacy fields), sampling, penalties
// and tool-call handling. A plain value; it validates nothing when built.
#pragma once

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace LMCommon {

struct GenerateParameters {
  PrefillParameters prefill;
  std::optional<std::int64_t> maxTokens;
  // Legacy cache fields, superseded by kvCache: maxKVSize, kvBits,
  // kvGroupSize, quantizedKVStart, kvScheme.
  std::optional<std::int64_t> maxKVSize;
  std::optional<KVCacheConfiguration> kvCache;
  std::optional<std::int64_t> kvBits;
  std::int64_t kvGroupSize = 64;
  std::int64_t quantizedKVStart = 0;
  std::optional<std::string> kvScheme;
  // Exactly 0 selects greedy decoding.
  float temperature = 0.6f;
  // Active only strictly between 0 and 1.
  float topP = 1.0f;
  // Active only above 0.
  std::int64_t topK = 0;
  float minP = 0.0f;
  std::optional<std::uint64_t> seed;
  std::optional<float> repetitionPenalty;
  std::int64_t repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  std::int64_t presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  std::int64_t frequencyContextSize = 20;
  ToolCallPolicy toolCallPolicy;

  std::optional<std::int64_t> prefillStepSize() const { return prefill.stepSize; }
  void setPrefillStepSize(std::optional<std::int64_t> stepSize) { prefill.stepSize = stepSize; }

  // Greedy at temperature exactly 0; else filtered sampling when top-p,
  // top-k or min-p is active; else plain temperature sampling. A fresh
  // random state on every call.
  std::shared_ptr<LogitSampler> sampler() const;
  // The penalty processor, or null when no penalty is active.
  std::unique_ptr<LogitProcessor> processor() const;

  // Whether any of the five legacy cache fields differs from its default.
  bool hasLegacyKVCacheFields() const {
    return maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0;
  }
};

}  // namespace LMCommon
