/*
 * Reads rotary settings from an optional parameter map and computes per-position attention factors
 * from them. A missing map, key or convertible value is not an error: the base falls back to the
 * caller's value, and the scaling settings become none, which llama4AttentionScale turns into
 * ones.
 */
#include <LMText/registry/RopeParameters.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;

float ropeParametersBase(const std::optional<LMCommon::RoPEScalingConfig>& parameters, float fallback) {
  if (parameters)
    if (auto it = parameters->find("rope_theta"); it != parameters->end())
      if (const auto value = it->second.asFloat()) return *value;
  return fallback;
}

std::optional<std::pair<float, std::int64_t>> llama4ScalingSettings(
    const std::optional<LMCommon::RoPEScalingConfig>& parameters) {
  if (!parameters) return std::nullopt;
  const auto beta = parameters->find("llama_4_scaling_beta");
  const auto original = parameters->find("original_max_position_embeddings");
  if (beta == parameters->end() || original == parameters->end()) return std::nullopt;
  const std::optional<float> b = beta->second.asFloat();
  const std::optional<std::int64_t> m = original->second.asInt();
  if (!b || !m) return std::nullopt;
  return std::make_pair(*b, *m);
}

Array llama4AttentionScale(std::int64_t offset, std::int64_t length,
                           const std::optional<std::pair<float, std::int64_t>>& settings, arrays::Dtype dtype) {
  Array factor;
  if (settings) {
    const Array positions = arrays::astype(arrays::arange(offset, offset + length), arrays::Dtype::Float32);
    // Positions in the same block of M share a factor. With beta 0.1 and M 8192, position 8191
    // gives floor 0 and factor 1, while position 8192 gives 1 + 0.1 ln 2, about 1.069.
    const Array steps = arrays::floor(arrays::divide(positions, Array(static_cast<float>(settings->second))));
    factor = arrays::add(arrays::multiply(arrays::log(arrays::add(steps, Array(1.0f))), Array(settings->first)),
                         Array(1.0f));
    // One row per position, so the factor broadcasts across the feature axis.
    factor = arrays::reshape(factor, {length, 1});
  } else {
    factor = arrays::ones({length, 1}, arrays::Dtype::Float32);
  }
  return arrays::astype(factor, dtype);
}

}  // namespace LMText
