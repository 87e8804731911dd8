// Samplers that turn the logits of the last position ([batch, vocabulary])
// into one token id per row: greedy, plain temperature sampling, and
// temperature sampling after top-p, min-p and top-k filtering.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Random.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace LMCommon {

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  // One token id per batch row. Randomness advances only in the shared
  // random state; the sampler itself is not changed.
  virtual arrays::Array sample(const arrays::Array& logits) const = 0;
};

// A seeded state when a seed is given, else one keyed from the clock.
std::shared_ptr<arrays::random::RandomState> makeRandomState(std::optional<std::uint64_t> seed);

struct ArgMaxSampler : LogitSampler {
  arrays::Array sample(const arrays::Array& logits) const override;
};

struct CategoricalSampler : LogitSampler {
  CategoricalSampler(float temperature, std::optional<std::uint64_t> seed = std::nullopt);
  arrays::Array sample(const arrays::Array& logits) const override;

  arrays::Array temp;
  // Shared by copies: all copies draw one stream.
  std::shared_ptr<arrays::random::RandomState> randomState;
};

struct TopPSampler : LogitSampler {
  // Keeps topP only when 0 < topP < 1, topK only when > 0, minP only when > 0.
  TopPSampler(float temperature, float topP, std::int64_t topK, float minP,
              std::optional<std::uint64_t> seed = std::nullopt);
  arrays::Array sample(const arrays::Array& logits) const override;
  // The untempered log-probabilities after the active filters, in the order
  // top-p, min-p, top-k; removed tokens hold negative infinity.
  arrays::Array filter(const arrays::Array& logits) const;

  arrays::Array temp;
  std::optional<arrays::Array> topP;
  std::optional<std::int64_t> topK;
  std::optional<arrays::Array> minP;
  arrays::Array negInf;
  std::shared_ptr<arrays::random::RandomState> randomState;
};

}  // namespace LMCommon
