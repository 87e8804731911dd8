/*
 * Builds a fixed table of rotary periods once, in the constructor, and hands it to the rope
 * routine on each call. The config is read only while that table is built, so both call operators
 * differ just in taking one offset or an array of them.
 */
#include <LMCommon/layers/Llama3RoPE.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <arrays/Fast.hpp>

namespace LMCommon {

namespace {
// A value that does not convert to a float gives the fallback, just as a missing key does.
float setting(const RoPEScalingConfig& config, const std::string& key, float fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  return it->second.asFloat().value_or(fallback);
}
}  // namespace

Llama3RoPE::Llama3RoPE(int dims, std::int64_t maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims_(dims), maxPositionEmbeddings_(maxPositionEmbeddings), traditional_(traditional) {
  if (!scalingConfig) throw ModelFactoryError::invalidConfiguration("Llama3RoPE requires scaling_config");
  const float factor = setting(*scalingConfig, "factor", 1.0f);
  const float lowFactor = setting(*scalingConfig, "low_freq_factor", 1.0f);
  const float highFactor = setting(*scalingConfig, "high_freq_factor", 4.0f);
  const float original = setting(*scalingConfig, "original_max_position_embeddings", 8192.0f);
  const float lowWavelen = original / lowFactor;
  const float highWavelen = original / highFactor;
  const float twoPi = 6.2831855f;

  std::vector<float> freqs = ropePeriods(base, dims, dims);
  for (float& f : freqs) {
    const float wavelen = twoPi * f;
    const float scaled = wavelen > lowWavelen ? f * factor : f;
    const bool medium = wavelen > highWavelen && wavelen < lowWavelen;
    // The blend meets both neighbours at its edges: smooth is 1 at highWavelen, leaving f, and 0
    // at lowWavelen, giving f * factor. With the defaults and factor 8, wavelength 4096 gives
    // smooth 1/3 and a period of 2.4 f.
    if (medium) {
      const float smooth = (original / wavelen - lowFactor) / (highFactor - lowFactor);
      f = scaled / ((1.0f - smooth) / factor + smooth);
    } else {
      f = scaled;
    }
  }
  freqs_ = arrays::Array(freqs);
}

arrays::Array Llama3RoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  return arrays::fast::rope(x, dims_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

arrays::Array Llama3RoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return arrays::fast::rope(x, dims_, traditional_, std::nullopt, 1.0f, offsets, freqs_);
}

}  // namespace LMCommon
