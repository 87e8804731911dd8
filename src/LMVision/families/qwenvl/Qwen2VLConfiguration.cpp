/*
 * Turns a parsed config.json into typed records for two model generations and checks that a vision
 * tower can be built from the sizes. Each top-level decode reads three records from one JSON
 * object: the vision record from the nested "vision_config" object, the text and base records from
 * the top-level keys. Required keys throw when absent, optional ones fall back to a literal.
 * Decoding looks at presence and type; ranges are left to validate, which decode does not call, so
 * a caller has to run it before building a model.
 */
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>

#include <LMVision/families/qwenvl/MRoPESectionValidation.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// The empty path says that key sits directly in the given object; the {key} path names the value
// itself when its type is wrong.
std::string requiredString(const PlainValue& json, const std::string& key) {
  return decoding::readString(decoding::requireMember(json, key, {}), {key});
}

bool requiredBool(const PlainValue& json, const std::string& key) {
  return readBool(decoding::requireMember(json, key, {}), {key});
}

// Reads element by element so that an error can point at one entry: a bad third element is
// reported under the path {key, "2"}. An empty array is accepted and gives an empty list.
std::vector<std::int64_t> requiredIntList(const PlainValue& json, const std::string& key) {
  const PlainValue& value = decoding::requireMember(json, key, {});
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch({key}, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(decoding::readInt(value[i], {key, std::to_string(i)}));
  return out;
}

// An absent key gives an empty optional, not an error. What the entries mean is not looked at
// here: validate passes the map to the rotary section check, and the decoder's attention later
// reads "mrope_section" from it.
std::optional<LMCommon::RoPEScalingConfig> decodeRopeScaling(const PlainValue& json) {
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    return LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  return std::nullopt;
}

// Returns a reference into json, not a copy, so json must stay alive while the result is used.
// VisionConfiguration::decode makes no object check of its own and relies on the one here.
const PlainValue& visionObject(const PlainValue& json) {
  const PlainValue& vision = decoding::requireMember(json, "vision_config", {});
  decoding::requireObject(vision, {"vision_config"});
  return vision;
}

// Shared size checks of both towers; `label` names the record.
void requirePositive(const std::string& label, const char* key, std::int64_t value) {
  // Zero is refused as well, which is what lets callers divide by a size once it has passed.
  if (value <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(label + ": " + key + " must be positive, got " +
                                                            std::to_string(value));
}

// Zero passes: this is used for depth, where a tower without blocks is accepted.
void requireNotNegative(const std::string& label, const char* key, std::int64_t value) {
  if (value < 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(label + ": " + key + " must not be negative, got " +
                                                            std::to_string(value));
}

// Both values must pass the positive check first, because the remainder tests divide by heads.
// Width 1280 over 16 heads gives 80, a multiple of 4, and passes; over 128 heads it gives 10 and
// is refused; over 12 heads it does not divide evenly and is refused.
void validateHeads(const std::string& label, const char* widthKey, std::int64_t width, std::int64_t heads) {
  requirePositive(label, widthKey, width);
  requirePositive(label, "num_heads", heads);
  // The rotary layout gives each head width / heads / 4 row angles and as
  // many column angles.
  if (width % heads != 0 || (width / heads) % 4 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(label + ": " + widthKey + " " + std::to_string(width) +
                                                            " over num_heads " + std::to_string(heads) +
                                                            " must give a head width that is a multiple of 4");
}

}  // namespace

// MARK: Qwen2-VL

Qwen2VLConfiguration::TextConfiguration Qwen2VLConfiguration::TextConfiguration::decode(const PlainValue& json) {
  // Checked here even though the top-level decode has already done so, because this record can
  // also be decoded alone.
  decoding::requireObject(json, {});
  TextConfiguration c;
  c.modelType = requiredString(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  // value_or assigns in either case, so for an absent key these literals decide the result, not
  // the member initialisers in the header. Change both together, or a decoded record and a
  // default-constructed one will differ.
  c.rmsNormEps = optional<float>(json, "rms_norm_eps", readFloat).value_or(1e-6f);
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(32768);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(1000000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  c.ropeScaling = decodeRopeScaling(json);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  return c;
}

Qwen2VLConfiguration::VisionConfiguration Qwen2VLConfiguration::VisionConfiguration::decode(const PlainValue& json) {
  VisionConfiguration c;
  c.depth = requiredInt(json, "depth");
  c.embedDimensions = requiredInt(json, "embed_dim");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numHeads = requiredInt(json, "num_heads");
  c.patchSize = requiredInt(json, "patch_size");
  c.mlpRatio = requiredFloat(json, "mlp_ratio");
  c.inChannels = optional<std::int64_t>(json, "in_channels", decoding::readInt).value_or(3);
  c.layerNormEps = optional<float>(json, "layer_norm_eps", readFloat).value_or(1e-6f);
  c.spatialPatchSize = requiredInt(json, "spatial_patch_size");
  c.spatialMergeSize = requiredInt(json, "spatial_merge_size");
  c.temporalPatchSize = requiredInt(json, "temporal_patch_size");
  return c;
}

void Qwen2VLConfiguration::VisionConfiguration::validate() const {
  const std::string label = "Qwen2VLConfiguration.vision_config";
  requireNotNegative(label, "depth", depth);
  // In this generation embed_dim is the tower's width and must divide by the heads; hidden_size is
  // the merger's output width and only has to be positive.
  validateHeads(label, "embed_dim", embedDimensions, numHeads);
  requirePositive(label, "hidden_size", hiddenSize);
  requirePositive(label, "patch_size", patchSize);
  requirePositive(label, "temporal_patch_size", temporalPatchSize);
  requirePositive(label, "spatial_merge_size", spatialMergeSize);
  requirePositive(label, "in_channels", inChannels);
  // The product is tested after the cut to an integer, since a positive ratio can still leave no
  // hidden unit: 4.0 * 1280 gives 5120 and passes, while 0.0005 * 1280 is 0.64, becomes 0 and is
  // refused.
  requirePositive(label, "mlp_ratio * embed_dim",
                  static_cast<std::int64_t>(mlpRatio * static_cast<float>(embedDimensions)));
}

Qwen2VLConfiguration::BaseConfiguration Qwen2VLConfiguration::BaseConfiguration::decode(const PlainValue& json) {
  BaseConfiguration c;
  c.modelType = requiredString(json, "model_type");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.imageTokenId = requiredInt(json, "image_token_id");
  c.videoTokenId = requiredInt(json, "video_token_id");
  c.hiddenSize = requiredInt(json, "hidden_size");
  return c;
}

Qwen2VLConfiguration Qwen2VLConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen2VLConfiguration c;
  // The vision part is decoded first, so a missing "vision_config" is reported before any problem
  // in the text keys.
  c.visionConfiguration = VisionConfiguration::decode(visionObject(json));
  c.textConfiguration = TextConfiguration::decode(json);
  c.baseConfiguration = BaseConfiguration::decode(json);
  return c;
}

// Text head counts are not part of this check; the decoder's attention refuses unusable ones when
// it is constructed.
void Qwen2VLConfiguration::validate() const {
  validateQwen2VLRopeScaling(textConfiguration.ropeScaling);
  visionConfiguration.validate();
}

// MARK: Qwen2.5-VL

Qwen25VLConfiguration::TextConfiguration Qwen25VLConfiguration::TextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  TextConfiguration c;
  c.modelType = requiredString(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = optional<float>(json, "rms_norm_eps", readFloat).value_or(1e-6f);
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(128000);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(1000000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  c.ropeScaling = decodeRopeScaling(json);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt).value_or(32768);
  c.useSlidingWindow = optional<bool>(json, "use_sliding_window", readBool).value_or(false);
  return c;
}

Qwen25VLConfiguration::VisionConfiguration Qwen25VLConfiguration::VisionConfiguration::decode(const PlainValue& json) {
  VisionConfiguration c;
  c.depth = requiredInt(json, "depth");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.outHiddenSize = requiredInt(json, "out_hidden_size");
  c.numHeads = requiredInt(json, "num_heads");
  c.patchSize = requiredInt(json, "patch_size");
  // The key is spelled in_chans in this generation and in_channels in the other. A different
  // spelling is not noticed here and leaves the value at 3.
  c.inChans = optional<std::int64_t>(json, "in_chans", decoding::readInt).value_or(3);
  c.layerNormEps = optional<float>(json, "layer_norm_eps", readFloat).value_or(1e-6f);
  c.spatialPatchSize = requiredInt(json, "spatial_patch_size");
  c.spatialMergeSize = requiredInt(json, "spatial_merge_size");
  c.temporalPatchSize = requiredInt(json, "temporal_patch_size");
  c.windowSize = requiredInt(json, "window_size");
  // The key must be present, but its list may be empty, in which case no block is listed for full
  // attention.
  c.fullattBlockIndexes = requiredIntList(json, "fullatt_block_indexes");
  c.tokensPerSecond = requiredInt(json, "tokens_per_second");
  c.skipVision = optional<bool>(json, "skip_vision", readBool).value_or(false);
  c.hiddenAct = optional<std::string>(json, "hidden_act", decoding::readString).value_or("silu");
  return c;
}

void Qwen25VLConfiguration::VisionConfiguration::validate() const {
  const std::string label = "Qwen25VLConfiguration.vision_config";
  requireNotNegative(label, "depth", depth);
  // Here hidden_size is the tower's own width, so it takes the head check that embed_dim gets in
  // the other generation; the merger's output width is out_hidden_size.
  validateHeads(label, "hidden_size", hiddenSize, numHeads);
  requirePositive(label, "intermediate_size", intermediateSize);
  requirePositive(label, "out_hidden_size", outHiddenSize);
  requirePositive(label, "patch_size", patchSize);
  requirePositive(label, "temporal_patch_size", temporalPatchSize);
  requirePositive(label, "spatial_merge_size", spatialMergeSize);
  requirePositive(label, "in_chans", inChans);
  // Must stay after the positive checks on both divisors. Integer division gives the window side
  // in merged patches: 112 / 2 / 14 is 4 and passes, while 27 / 2 / 14 is 13 / 14, which is 0, so
  // the window is refused. A zero or negative window_size ends here too.
  if (windowSize / spatialMergeSize / patchSize <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        label + ": window_size " + std::to_string(windowSize) + " holds no merged patch of spatial_merge_size " +
        std::to_string(spatialMergeSize) + " \xC3\x97 patch_size " + std::to_string(patchSize));
}

// Several of these keys are also read into the text record. Both copies come from the same JSON
// object, so they agree as long as neither record is edited afterwards.
Qwen25VLConfiguration::BaseConfiguration Qwen25VLConfiguration::BaseConfiguration::decode(const PlainValue& json) {
  BaseConfiguration c;
  c.modelType = requiredString(json, "model_type");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.imageTokenId = requiredInt(json, "image_token_id");
  c.videoTokenId = requiredInt(json, "video_token_id");
  c.visionStartTokenId = requiredInt(json, "vision_start_token_id");
  c.visionEndTokenId = requiredInt(json, "vision_end_token_id");
  c.visionTokenId = requiredInt(json, "vision_token_id");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.numKeyValueHeads = requiredInt(json, "num_key_value_heads");
  // The two sliding window keys are required here but optional in the text record. When a whole
  // config is decoded, a missing one therefore fails at this point, and the text record's defaults
  // matter only when that record is decoded alone.
  c.slidingWindow = requiredInt(json, "sliding_window");
  c.useSlidingWindow = requiredBool(json, "use_sliding_window");
  c.maxWindowLayers = requiredInt(json, "max_window_layers");
  return c;
}

Qwen25VLConfiguration Qwen25VLConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen25VLConfiguration c;
  c.visionConfiguration = VisionConfiguration::decode(visionObject(json));
  c.textConfiguration = TextConfiguration::decode(json);
  c.baseConfiguration = BaseConfiguration::decode(json);
  return c;
}

void Qwen25VLConfiguration::validate() const {
  validateQwen25VLRopeScaling(textConfiguration.ropeScaling);
  visionConfiguration.validate();
}

}  // namespace LMVision
