// The SmolLM3 text model: the shared dense decoder (RMS norms, grouped-query
// attention with optional biases, gated SiLU feed-forward with optional
// biases, a head tied to the embedding by default) in which a configured
// subset of layers applies no rotary positions at all while still filling
// its key/value cache like every other layer.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct SmolLM3Configuration : DecoderFields {
  std::string modelType = "smollm3";
  std::int64_t noRopeLayerInterval = 4;
  // One flag per layer: 0 marks a layer without rotary positions. When
  // absent, derived from the interval (see layerFlags()).
  std::optional<std::vector<std::int64_t>> noRopeLayers;

  // Throws LMCommon::DecodingError for missing or mistyped keys; an absent
  // "num_key_value_heads" takes the value of "num_attention_heads". The layer
  // list is derived when absent (ModelFactoryError::invalidConfiguration for
  // an interval of 0 that has to be used).
  static SmolLM3Configuration decode(const LMCommon::PlainValue& json);

  // The explicit layer list, or one entry per layer that is 0 when the
  // layer's number (counted from 1) is a multiple of the interval and 1
  // otherwise. Throws ModelFactoryError::invalidConfiguration when that
  // needs an interval of 0.
  std::vector<std::int64_t> layerFlags() const;
  DenseDecoderLayout layout() const;
};

// The position layer of layers that skip rotation: both entry points return
// their input unchanged, whatever the offset.
class NoPE : public LMCommon::RoPELayer {
 public:
  std::string typeName() const override { return "NoPE"; }
  arrays::Array operator()(const arrays::Array& x, std::int64_t) const override { return x; }
  arrays::Array operator()(const arrays::Array& x, const arrays::Array&) const override { return x; }
};

class SmolLM3Model : public DenseDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from. Layers whose flag is 0 share one NoPE; flags past the last
  // layer are ignored and layers past the end of a shorter list rotate.
  explicit SmolLM3Model(const SmolLM3Configuration& configuration);
  std::string typeName() const override { return "SmolLM3Model"; }

  // Drops rotary frequencies, then a tied head's "lm_head" weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const SmolLM3Configuration& configuration() const { return configuration_; }

 private:
  SmolLM3Configuration configuration_;
};

}  // namespace LMText
