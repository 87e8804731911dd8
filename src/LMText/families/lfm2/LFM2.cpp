/*
 * Turns a JSON configuration into a checked LFM2 model. decode fills the configuration and
 * validates nothing beyond presence and type; the derived values, such as the attention indices
 * and the feed-forward width, are computed on demand from the stored fields. The model's
 * constructor runs validate before it builds the shared LFM2Stack under the name "model", which
 * the base class looks up for every forward call. sanitize adapts convolution weights to the
 * layout that stack expects.
 */
#include <LMText/families/lfm2/LFM2.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/RopeParameters.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string lfm2Family = "LFM2Model";

}  // namespace

LFM2Configuration LFM2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LFM2Configuration c;
  // Passing the field itself to value_or keeps the struct's own default when no value is read, so
  // the defaults live in the header alone.
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or(c.modelType);
  c.vocabularySize = optional<std::int64_t>(json, "vocab_size", decoding::readInt).value_or(c.vocabularySize);
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.normEps = requiredFloat(json, "norm_eps");
  c.convBias = optional<bool>(json, "conv_bias", readBool).value_or(c.convBias);
  c.convLCache = optional<std::int64_t>(json, "conv_L_cache", decoding::readInt).value_or(c.convLCache);
  c.blockDim = optional<std::int64_t>(json, "block_dim", decoding::readInt);
  c.blockFFDim = optional<std::int64_t>(json, "block_ff_dim", decoding::readInt);
  c.blockMultipleOf = optional<std::int64_t>(json, "block_multiple_of", decoding::readInt).value_or(c.blockMultipleOf);
  c.blockFFNDimMultiplier =
      optional<float>(json, "block_ffn_dim_multiplier", readFloat).value_or(c.blockFFNDimMultiplier);
  c.blockAutoAdjustFFDim = optional<bool>(json, "block_auto_adjust_ff_dim", readBool).value_or(c.blockAutoAdjustFFDim);
  c.fullAttnIdxsGiven = optional<std::vector<std::int64_t>>(json, "full_attn_idxs", readIntegerList);
  c.layerTypes = optional<std::vector<std::string>>(json, "layer_types", readStringList);
  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*parameters, {"rope_parameters"});
  const float top = optional<float>(json, "rope_theta", readFloat).value_or(1e6f);
  // Needs ropeParameters already decoded, since a base found there outranks the top-level value
  // passed as the fallback.
  c.ropeTheta = ropeParametersBase(c.ropeParameters, top);
  return c;
}

std::vector<std::int64_t> LFM2Configuration::fullAttnIdxs() const {
  return lfm2AttentionIndices(fullAttnIdxsGiven, layerTypes, hiddenLayers, true);
}

std::int64_t LFM2Configuration::feedForwardWidth() const {
  // The starting width falls back to hiddenSize, not to blockDim. With hiddenSize 1024 and the
  // other defaults, 2·1024/3 truncates to 682, the multiplier 1.0 keeps it, and rounding up to a
  // multiple of 256 gives 768.
  return lfm2FeedForwardWidth(blockFFDim.value_or(hiddenSize), blockAutoAdjustFFDim, blockFFNDimMultiplier,
                              blockMultipleOf);
}

LFM2LayerSizes LFM2Configuration::layerSizes() const { return lfm2LayerSizes(*this); }

void LFM2Configuration::validate() const {
  // Checked ahead of the shared sizes because lfm2FeedForwardWidth would turn a bad multiple into
  // -1, and the error would then blame the width instead of this key. Without auto-adjust the
  // multiple is never used, so it may hold any value.
  if (blockAutoAdjustFFDim && blockMultipleOf < 1)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        lfm2Family + ": block_multiple_of must be at least 1 (got " + std::to_string(blockMultipleOf) + ")");
  if (feedForwardInput() < 1)
    throw LMCommon::ModelFactoryError::invalidConfiguration(lfm2Family + ": block_dim must be at least 1 (got " +
                                                            std::to_string(feedForwardInput()) + ")");
  validateLFM2Sizes(lfm2Family, layerSizes(), vocabularySize, hiddenLayers, fullAttnIdxs(), feedForwardWidth());
}

LFM2Model::LFM2Model(const LFM2Configuration& configuration) : configuration_(configuration) {
  const LFM2Configuration& c = configuration_;
  // Must precede the stack: its layers divide by the head count and allocate from these sizes
  // without checking them again.
  c.validate();
  const std::int64_t dim = c.feedForwardInput(), width = c.feedForwardWidth();
  // The lambda may capture dim and width by reference because LFM2Stack calls it during
  // construction and does not keep it. The final false turns convolution padding masks off for
  // this model.
  setChild("model", std::make_shared<LFM2Stack>(
                        c.layerSizes(), c.vocabularySize, c.hiddenLayers, c.fullAttnIdxs(),
                        [&](std::int64_t) { return std::make_shared<LFM2MLP>(dim, width); }, false));
}

LMCommon::WeightMap LFM2Model::sanitize(LMCommon::WeightMap weights) const {
  return transposeShortConvolutionWeights(std::move(weights), 2);
}

}  // namespace LMText
