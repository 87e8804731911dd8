#include <LMCommon/layers/SuScaledRoPE.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/YarnRoPE.hpp>
#include <arrays/Fast.hpp>

#include <cmath>
#include <limits>

namespace LMCommon {

SuScaledRoPE::SuScaledRoPE(std::int64_t dimensions, float base, std::int64_t maxPositionEmbeddings,
                           std::int64_t originalMaxPositionEmbeddings, const std::vector<float>& /*shortFactor*/,
                           const std::vector<float>& longFactor, std::optional<float> /*shortMScale*/,
                           std::optional<float> longMScale)
    : dimensions_(dimensions), originalMaxPositionEmbeddings_(originalMaxPositionEmbeddings) {
  // The dimensions come from a model's configuration, so a bad value is a
  // load error, not a reason to stop the process.
  if (dimensions % 2 != 0 || dimensions <= 0 || dimensions > std::numeric_limits<int>::max())
    throw ModelFactoryError::invalidConfiguration("SuScaledRoPE dimensions must be even, got " +
                                                  std::to_string(dimensions));
  const int dims = static_cast<int>(dimensions);
  std::vector<float> freqs = ropePeriods(base, dims, dims);
  // One long factor applies to every pair (it broadcasts); any other count
  // that is not one per pair cannot be applied.
  if (longFactor.size() != 1 && longFactor.size() != freqs.size())
    throw ModelFactoryError::invalidConfiguration("long_factor must have " + std::to_string(freqs.size()) +
                                                  " entries, got " + std::to_string(longFactor.size()));
  for (std::size_t i = 0; i < freqs.size(); ++i) freqs[i] *= longFactor.size() == 1 ? longFactor[0] : longFactor[i];
  freqs_ = arrays::Array(freqs);

  if (longMScale) {
    scale_ = *longMScale;
  } else {
    const float factor = static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
    scale_ = factor <= 1.0f
                 ? 1.0f
                 : std::sqrt(1.0f + std::log(factor) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
    // An original length of 0 or 1 makes the correction meaningless; every
    // output would be NaN.
    if (!std::isfinite(scale_))
      throw ModelFactoryError::invalidConfiguration(
          "SuScaledRoPE scale is not finite for original_max_position_embeddings " +
          std::to_string(originalMaxPositionEmbeddings));
  }
}

arrays::Array SuScaledRoPE::scaled(const arrays::Array& x) const {
  // Multiplying by exactly 1 changes nothing, so skip the copy.
  return scale_ == 1.0f ? x : scaleLeadingFeatures(x, static_cast<int>(dimensions_), scale_);
}

arrays::Array SuScaledRoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  return arrays::fast::rope(scaled(x), static_cast<int>(dimensions_), false, std::nullopt, 1.0f, offset, freqs_);
}

arrays::Array SuScaledRoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return arrays::fast::rope(scaled(x), static_cast<int>(dimensions_), false, std::nullopt, 1.0f, offsets, freqs_);
}

}  // namespace LMCommon
