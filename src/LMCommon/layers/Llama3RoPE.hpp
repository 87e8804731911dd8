// The rotary layer of Llama 3 scaling: long wavelengths are slowed by a
// factor, short ones kept, and those between blended smoothly.
#pragma once

#include <LMCommon/layers/RoPE.hpp>

namespace LMCommon {

class Llama3RoPE : public RoPELayer {
 public:
  // Reads "factor" (1), "low_freq_factor" (1), "high_freq_factor" (4) and
  // "original_max_position_embeddings" (8192). Without a dictionary it throws
  // ModelFactoryError::invalidConfiguration.
  Llama3RoPE(int dims, std::int64_t maxPositionEmbeddings, bool traditional, float base,
             const std::optional<RoPEScalingConfig>& scalingConfig);
  std::string typeName() const override { return "Llama3RoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  int dims() const { return dims_; }
  std::int64_t maxPositionEmbeddings() const { return maxPositionEmbeddings_; }
  bool traditional() const { return traditional_; }
  const arrays::Array& freqs() const { return freqs_; }

 private:
  int dims_;
  std::int64_t maxPositionEmbeddings_;
  bool traditional_;
  arrays::Array freqs_;
};

}  // namespace LMCommon
