/*
 * Turns the model's JSON into a configuration and derives from it the few values that are not
 * stored as such. Decoding reads the text and vision sections before the other top-level keys; a
 * missing required key or a wrong type throws there, but no range is looked at. Ranges,
 * divisibility and overflow belong to validate, which has to pass before the sizes are used to
 * build layers. The text section is handed on as an LFM2 configuration, both for its own
 * validation and for building the stack.
 */
#include <LMVision/families/lfm2vl/LFM2VLConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

using Path = std::vector<std::string>;

// The key is appended to the path before the value is read, so the reader knows the full place of
// the value, such as text_config and then hidden_size.
std::int64_t requiredIntAt(const PlainValue& json, const char* key, const Path& path) {
  return decoding::readInt(decoding::requireMember(json, key, path), decoding::appending(path, key));
}

// T is named by the caller because it cannot be deduced, while Read is. An absent key gives
// nullopt; the caller then either keeps the struct's default through value_or or stores the empty
// optional as it is.
template <class T, class Read>
std::optional<T> optionalAt(const PlainValue& json, const char* key, const Path& path, Read read) {
  const PlainValue* value = decoding::optionalMember(json, key);
  return value ? std::optional<T>(read(*value, decoding::appending(path, key))) : std::nullopt;
}

LFM2VLConfiguration::TextConfiguration decodeLFM2VLText(const PlainValue& json) {
  const Path path{"text_config"};
  decoding::requireObject(json, path);
  LFM2VLConfiguration::TextConfiguration t;
  t.modelType = decoding::readString(decoding::requireMember(json, "model_type", path), {"text_config", "model_type"});
  t.hiddenSize = requiredIntAt(json, "hidden_size", path);
  t.hiddenLayers = requiredIntAt(json, "num_hidden_layers", path);
  t.attentionHeads = requiredIntAt(json, "num_attention_heads", path);
  t.kvHeads = requiredIntAt(json, "num_key_value_heads", path);
  t.vocabularySize = requiredIntAt(json, "vocab_size", path);
  // From here on a key may be absent. t still holds the struct's defaults, so without norm_eps the
  // value stays 1e-5.
  t.normEps = optionalAt<float>(json, "norm_eps", path, readFloat).value_or(t.normEps);
  t.convBias = optionalAt<bool>(json, "conv_bias", path, readBool).value_or(t.convBias);
  t.convLCache = optionalAt<std::int64_t>(json, "conv_L_cache", path, decoding::readInt).value_or(t.convLCache);
  // The two block widths have no default to fall back on: the empty optional is kept and passed on
  // by lfm2(), so absent stays distinct from any number.
  t.blockDim = optionalAt<std::int64_t>(json, "block_dim", path, decoding::readInt);
  t.blockFFDim = optionalAt<std::int64_t>(json, "block_ff_dim", path, decoding::readInt);
  t.blockMultipleOf =
      optionalAt<std::int64_t>(json, "block_multiple_of", path, decoding::readInt).value_or(t.blockMultipleOf);
  t.blockFFNDimMultiplier =
      optionalAt<float>(json, "block_ffn_dim_multiplier", path, readFloat).value_or(t.blockFFNDimMultiplier);
  t.blockAutoAdjustFFDim =
      optionalAt<bool>(json, "block_auto_adjust_ff_dim", path, readBool).value_or(t.blockAutoAdjustFFDim);
  // Kept optional as well, since an absent list is not the same as an empty one.
  t.fullAttnIdxs = optionalAt<std::vector<std::int64_t>>(json, "full_attn_idxs", path, readIntegerList);
  t.layerTypes = optionalAt<std::vector<std::string>>(json, "layer_types", path, readStringList);
  t.ropeTheta = optionalAt<float>(json, "rope_theta", path, readFloat).value_or(t.ropeTheta);
  return t;
}

LFM2VLConfiguration::VisionConfiguration decodeLFM2VLVision(const PlainValue& json) {
  const Path path{"vision_config"};
  decoding::requireObject(json, path);
  LFM2VLConfiguration::VisionConfiguration v;
  v.modelType =
      decoding::readString(decoding::requireMember(json, "model_type", path), {"vision_config", "model_type"});
  v.hiddenSize = requiredIntAt(json, "hidden_size", path);
  v.intermediateSize = requiredIntAt(json, "intermediate_size", path);
  v.numHiddenLayers = requiredIntAt(json, "num_hidden_layers", path);
  v.numAttentionHeads = requiredIntAt(json, "num_attention_heads", path);
  // With these keys absent the tower has 3 channels, patches of side 16 and 256 positions, which
  // makes a 16 × 16 position table.
  v.numChannels = optionalAt<std::int64_t>(json, "num_channels", path, decoding::readInt).value_or(v.numChannels);
  v.imageSize = optionalAt<std::int64_t>(json, "image_size", path, decoding::readInt).value_or(v.imageSize);
  v.patchSize = optionalAt<std::int64_t>(json, "patch_size", path, decoding::readInt).value_or(v.patchSize);
  v.numPatches = optionalAt<std::int64_t>(json, "num_patches", path, decoding::readInt).value_or(v.numPatches);
  v.layerNormEps = optionalAt<float>(json, "layer_norm_eps", path, readFloat).value_or(v.layerNormEps);
  return v;
}

}  // namespace

// Copies field by field, so a setting added to TextConfiguration reaches the text stack only when
// it is also copied here. Both validate() and the LFM2VL constructor go through this method, which
// keeps the checked and the built text settings the same.
LMText::LFM2Configuration LFM2VLConfiguration::TextConfiguration::lfm2() const {
  LMText::LFM2Configuration c;
  c.modelType = modelType;
  c.vocabularySize = vocabularySize;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.attentionHeads = attentionHeads;
  c.kvHeads = kvHeads;
  c.normEps = normEps;
  c.convBias = convBias;
  c.convLCache = convLCache;
  c.blockDim = blockDim;
  c.blockFFDim = blockFFDim;
  c.blockMultipleOf = blockMultipleOf;
  c.blockFFNDimMultiplier = blockFFNDimMultiplier;
  c.blockAutoAdjustFFDim = blockAutoAdjustFFDim;
  // Goes in as given, empty or not; the model later asks the LFM2 configuration's fullAttnIdxs()
  // for the indices it builds with.
  c.fullAttnIdxsGiven = fullAttnIdxs;
  c.layerTypes = layerTypes;
  c.ropeTheta = ropeTheta;
  return c;
}

LFM2VLConfiguration LFM2VLConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LFM2VLConfiguration c;
  c.textConfiguration = decodeLFM2VLText(decoding::requireMember(json, "text_config", {}));
  c.visionConfiguration = decodeLFM2VLVision(decoding::requireMember(json, "vision_config", {}));
  c.modelType = requiredText(json, "model_type");
  // Whether the key was present is remembered beside its value. The model skips the pixel
  // unshuffle only for a factor that was given and is not above 1; with the key absent the factor
  // stays 2 and the unshuffle runs.
  if (auto f = optional<std::int64_t>(json, "downsample_factor", decoding::readInt)) {
    c.downsampleFactor = *f;
    c.downsampleFactorGiven = true;
  }
  c.imageTokenId = optional<std::int64_t>(json, "image_token_id", decoding::readInt).value_or(c.imageTokenId);
  c.projectorBias = optional<bool>(json, "projector_bias", readBool).value_or(c.projectorBias);
  c.projectorHiddenSize =
      optional<std::int64_t>(json, "projector_hidden_size", decoding::readInt).value_or(c.projectorHiddenSize);
  c.projectorUseLayernorm = optional<bool>(json, "projector_use_layernorm", readBool).value_or(c.projectorUseLayernorm);
  c.visionFeatureLayer =
      optional<std::int64_t>(json, "vision_feature_layer", decoding::readInt).value_or(c.visionFeatureLayer);
  c.doImageSplitting = optional<bool>(json, "do_image_splitting", readBool).value_or(c.doImageSplitting);
  c.maxImageTokens = optional<std::int64_t>(json, "max_image_tokens", decoding::readInt).value_or(c.maxImageTokens);
  c.maxNumPatches = optional<std::int64_t>(json, "max_num_patches", decoding::readInt).value_or(c.maxNumPatches);
  c.minImageTokens = optional<std::int64_t>(json, "min_image_tokens", decoding::readInt).value_or(c.minImageTokens);
  c.minTiles = optional<std::int64_t>(json, "min_tiles", decoding::readInt).value_or(c.minTiles);
  c.useThumbnail = optional<bool>(json, "use_thumbnail", readBool).value_or(c.useThumbnail);
  return c;
}

// vision_feature_layer is a zero-based index, so the count is one more than the index. With 12
// layers, -2 becomes index 10 and gives 11 layers, and 0 gives 1. An index outside the tower, such
// as 12 or -13, gives all 12 and no error.
std::int64_t LFM2VLConfiguration::encoderLayers() const {
  const std::int64_t n = visionConfiguration.numHiddenLayers;
  if (visionFeatureLayer == -1) return n;
  const std::int64_t index = visionFeatureLayer < 0 ? visionFeatureLayer + n : visionFeatureLayer;
  return index >= 0 && index < n ? index + 1 : n;
}

// Rounds down: 256 gives 16 and 250 gives 15. validate() relies on this to tell whether
// num_patches is a square.
std::int64_t LFM2VLConfiguration::positionTableSide() const {
  const std::int64_t n = visionConfiguration.numPatches;
  if (n < 1) return 0;
  // A double holds 53 bits of mantissa, so the root of a large n can come out one off; the two
  // loops move side until side² <= n < (side + 1)².
  auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (side * side > n) --side;
  while ((side + 1) * (side + 1) <= n) ++side;
  return side;
}

// Stops at the first bad value, because refuse throws. The order matters: the size checks come
// before the remainder and the root, so neither meets a zero or negative operand.
void LFM2VLConfiguration::validate() const {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("LFM2VL: " + what);
  };
  const VisionConfiguration& v = visionConfiguration;
  auto positive = [&](const char* key, std::int64_t value) {
    if (value < 1) refuse(std::string(key) + " must be at least 1 (got " + std::to_string(value) + ")");
  };
  positive("vision_config.hidden_size", v.hiddenSize);
  positive("vision_config.intermediate_size", v.intermediateSize);
  positive("vision_config.num_attention_heads", v.numAttentionHeads);
  positive("vision_config.num_channels", v.numChannels);
  positive("vision_config.patch_size", v.patchSize);
  positive("vision_config.num_patches", v.numPatches);
  positive("downsample_factor", downsampleFactor);
  positive("projector_hidden_size", projectorHiddenSize);
  // Unlike the sizes above, zero is accepted here.
  if (v.numHiddenLayers < 0 || v.numHiddenLayers > 65536)
    refuse("vision_config.num_hidden_layers must lie between 0 and 65536 (got " + std::to_string(v.numHiddenLayers) +
           ")");
  // The heads share the width evenly: 768 over 12 heads gives 64 each, while 768 over 10 leaves 8
  // and is refused.
  if (v.hiddenSize % v.numAttentionHeads != 0)
    refuse("vision_config.num_attention_heads (" + std::to_string(v.numAttentionHeads) +
           ") must divide vision_config.hidden_size (" + std::to_string(v.hiddenSize) + ")");
  const std::int64_t side = positionTableSide();
  // 200 patches give a side of 14, and 14 · 14 = 196 differs, so they are refused.
  if (side * side != v.numPatches)
    refuse("vision_config.num_patches (" + std::to_string(v.numPatches) + ") must be a square number");
  // The first product is the weight count of the projector's linear_1, whose input is hidden_size
  // · factor² wide: 768 · 2 · 2 · 2560 = 7864320. The last is that of linear_2. The constructors
  // multiply such sizes without checking again.
  if (LMText::productOverflows({v.hiddenSize, downsampleFactor, downsampleFactor, projectorHiddenSize}) ||
      LMText::productOverflows({v.hiddenSize, v.intermediateSize, 2}) ||
      LMText::productOverflows({v.numChannels, v.patchSize, v.patchSize, v.hiddenSize}) ||
      LMText::productOverflows({v.numPatches, v.hiddenSize}) ||
      LMText::productOverflows({projectorHiddenSize, textConfiguration.hiddenSize}))
    refuse("the vision or projector sizes overflow");
  // Comes last, so a bad vision or projector value is reported before one in the text section.
  textConfiguration.lfm2().validate();
}

}  // namespace LMVision
