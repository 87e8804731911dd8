// The long-context ("longrope"/"su") rotary layer: every frequency pair is
// slowed by its own long factor, and the rotated features are scaled by a
// magnitude correction that grows with the context extension.
#pragma once

#include <LMCommon/layers/RoPE.hpp>

namespace LMCommon {

class SuScaledRoPE : public RoPELayer {
 public:
  // The short factors and short scale are accepted and not used: the layer
  // always applies the long-context factors. Odd dimensions, or long factors
  // that neither have dimensions / 2 entries nor one, throw
  // ModelFactoryError::invalidConfiguration.
  SuScaledRoPE(std::int64_t dimensions, float base, std::int64_t maxPositionEmbeddings,
               std::int64_t originalMaxPositionEmbeddings, const std::vector<float>& shortFactor,
               const std::vector<float>& longFactor, std::optional<float> shortMScale = std::nullopt,
               std::optional<float> longMScale = std::nullopt);
  std::string typeName() const override { return "SuScaledRoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  std::int64_t dimensions() const { return dimensions_; }
  std::int64_t originalMaxPositionEmbeddings() const { return originalMaxPositionEmbeddings_; }
  const arrays::Array& freqs() const { return freqs_; }
  float scale() const { return scale_; }

 private:
  arrays::Array scaled(const arrays::Array& x) const;

  std::int64_t dimensions_;
  std::int64_t originalMaxPositionEmbeddings_;
  arrays::Array freqs_;
  float scale_ = 1.0f;
};

}  // namespace LMCommon
