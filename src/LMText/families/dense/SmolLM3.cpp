/*
 * Builds a dense decoder in which chosen layers skip rotary positions. decode() settles one flag
 * list, and the model is first built with the same rotary layer type everywhere. The constructor
 * then walks flags and layers together and swaps the position layer wherever a flag is 0.
 */
#include <LMText/families/dense/SmolLM3.hpp>

#include <LMText/decoders/FieldLayouts.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

// Each element is read under its own path, so an error names the failing index.
std::vector<std::int64_t> readLayerIndexList(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readInt(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

}  // namespace

SmolLM3Configuration SmolLM3Configuration::decode(const PlainValue& json) {
  SmolLM3Configuration c;
  // Must come first: the layer count it reads is needed when the flag list is derived below.
  c.readDecoderFields(json);
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("smollm3");
  c.noRopeLayerInterval = optional<std::int64_t>(json, "no_rope_layer_interval", decoding::readInt).value_or(4);
  c.noRopeLayers = optional<std::vector<std::int64_t>>(json, "no_rope_layers", readLayerIndexList);
  // The record holds the list whether it was given or derived.
  c.noRopeLayers = c.layerFlags();
  return c;
}

// An explicit list is returned as it stands, without comparing its length to the layer count.
std::vector<std::int64_t> SmolLM3Configuration::layerFlags() const {
  if (noRopeLayers) return *noRopeLayers;
  std::vector<std::int64_t> flags;
  // The remainder below would divide by zero. With no layers nothing is divided, so an interval of
  // 0 then passes and the list is empty.
  if (hiddenLayers > 0 && noRopeLayerInterval == 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "SmolLM3Configuration: no_rope_layer_interval must not be 0 when no_rope_layers is absent");
  // With 8 layers and an interval of 4 this gives 1, 1, 1, 0, 1, 1, 1, 0, so indices 3 and 7 skip
  // rotation.
  for (std::int64_t j = 0; j < hiddenLayers; ++j) flags.push_back((j + 1) % noRopeLayerInterval == 0 ? 0 : 1);
  return flags;
}

DenseDecoderLayout SmolLM3Configuration::layout() const {
  DenseDecoderLayout layout = denseLayoutOf(*this);
  // The plain rotary layer: the scaling settings are never applied.
  layout.makeRope = [head = layout.headDimensions, traditional = ropeTraditional, base = ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, 1.0f);
  };
  return layout;
}

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "SmolLM3Configuration"), configuration_(configuration) {
  const std::vector<std::int64_t> flags = configuration.layerFlags();
  const auto& layers = static_cast<const DenseModelInner&>(*child("model")).layers();
  // One instance can serve several layers because it holds no state.
  const auto nope = std::make_shared<NoPE>();
  // Stops at the shorter of the two lists, which keeps both index accesses in range.
  for (std::size_t i = 0; i < flags.size() && i < layers.size(); ++i)
    if (flags[i] == 0) static_cast<DenseAttention&>(*layers[i]->child("self_attn")).setRope(nope);
}

LMCommon::WeightMap SmolLM3Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
