/*
 * Turns a parsed config.json into model settings in two stages, decoding and then checking.
 * Decoding starts from structs already holding defaults, lets each key that is present overwrite
 * its field, and reports a bad value with its path in the JSON. The order of the reads matters,
 * because some defaults are copied from fields decoded just before them. Apart from the
 * shared-layer limit, the ranges and relations between numbers are tested only by validate(), so a
 * decoded configuration should pass through it before sizes are relied on.
 */
#include <LMVision/families/gemma4/Gemma4Configuration.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

[[noreturn]] void refuseGemma4(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4Configuration: " + message);
}

// The defaults of the unified (vision and audio) text settings.
LMText::Gemma4TextConfiguration gemma4UnifiedDefaults() {
  // Fields not assigned below keep the struct's own defaults, so a change to those reaches the
  // unified variants too.
  LMText::Gemma4TextConfiguration c;
  c.hiddenSize = 3840;
  c.numHiddenLayers = 48;
  c.intermediateSize = 15360;
  c.numAttentionHeads = 16;
  c.numKeyValueHeads = 8;
  c.numGlobalKeyValueHeads = 1;
  c.numKvSharedLayers = 0;
  c.hiddenSizePerLayerInput = 0;
  c.slidingWindow = 1024;
  c.slidingWindowPattern = 6;
  c.attentionKeqV = true;
  c.useBidirectionalAttention = "vision";
  c.fullPartialRotaryFactor = 0.25f;
  return c;
}

}  // namespace

LMText::Gemma4TextConfiguration decodeGemma4TextConfiguration(const PlainValue& json,
                                                              const std::vector<std::string>& path) {
  decoding::requireObject(json, path);
  // The type is read ahead of everything else because it selects the set of defaults. Without the
  // key the plain text defaults apply.
  std::string modelType = "gemma4_text";
  if (const PlainValue* type = decoding::optionalMember(json, "model_type"))
    modelType = decoding::readString(*type, decoding::appending(path, "model_type"));
  const bool unified = modelType == "gemma4_unified" || modelType == "gemma4_unified_text";
  LMText::Gemma4TextConfiguration c = LMText::Gemma4TextConfiguration::decodeAt(
      json, path, unified ? gemma4UnifiedDefaults() : LMText::Gemma4TextConfiguration{});
  // Must follow decodeAt, since it copies the decoded vocabSize. Done earlier, it would pick up
  // the default even when the JSON gives another vocabulary size.
  if (!decoding::optionalMember(json, "vocab_size_per_layer_input")) c.vocabSizePerLayerInput = c.vocabSize;
  // Equality is allowed: with 48 layers, 48 shared layers pass and 49 are refused. Testing it here
  // lets the error carry the path of the key.
  if (c.numKvSharedLayers > c.numHiddenLayers)
    throw LMCommon::DecodingError::dataCorrupted(decoding::appending(path, "num_kv_shared_layers"),
                                                 "num_kv_shared_layers (" + std::to_string(c.numKvSharedLayers) +
                                                     ") is larger than num_hidden_layers (" +
                                                     std::to_string(c.numHiddenLayers) + ")");
  return c;
}

Gemma4VisionConfiguration Gemma4VisionConfiguration::decodeAt(const PlainValue& json,
                                                              const std::vector<std::string>& base) {
  decoding::requireObject(json, base);
  auto path = [&](const std::string& key) { return decoding::appending(base, key); };
  // An absent key leaves the field as it is, so a fallback can be stored in the field first and
  // read over afterwards.
  auto readInto = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) field = read(*value, path(key));
  };
  auto integer = [&](const char* key, std::int64_t& field) { readInto(key, field, decoding::readInt); };
  Gemma4VisionConfiguration c;
  readInto("model_type", c.modelType, decoding::readString);
  integer("num_hidden_layers", c.hiddenLayers);
  integer("hidden_size", c.hiddenSize);
  integer("intermediate_size", c.intermediateSize);
  integer("num_attention_heads", c.attentionHeads);
  // Has to stand between the two reads. With 16 attention heads and no "num_key_value_heads" the
  // result is 16, not the struct's 12.
  c.keyValueHeads = c.attentionHeads;
  integer("num_key_value_heads", c.keyValueHeads);
  integer("head_dim", c.headDim);
  integer("patch_size", c.patchSize);
  readInto("rms_norm_eps", c.rmsNormEps, readFloat);
  integer("default_output_length", c.defaultOutputLength);
  integer("position_embedding_size", c.positionEmbeddingSize);
  integer("pooling_kernel_size", c.poolingKernelSize);
  readInto("use_clipped_linears", c.useClippedLinears, readBool);
  readInto("standardize", c.standardize, readBool);
  // Without this object ropeTheta stays at 100; when the key is present, its value must be an
  // object even if it holds no "rope_theta".
  if (const PlainValue* rope = decoding::optionalMember(json, "rope_parameters")) {
    decoding::requireObject(*rope, path("rope_parameters"));
    if (const PlainValue* theta = decoding::optionalMember(*rope, "rope_theta"))
      c.ropeTheta = readFloat(*theta, decoding::appending(path("rope_parameters"), "rope_theta"));
  }
  return c;
}

// Stops at the first failure, so one call reports one problem.
void Gemma4VisionConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4VisionConfiguration: " + message);
  };
  if (patchSize < 1) refuse("patch_size must be at least 1, got " + std::to_string(patchSize));
  if (poolingKernelSize < 1) refuse("pooling_kernel_size must be at least 1, got " + std::to_string(poolingKernelSize));
  // The default of 64 gives each axis 32 values, rotated as two halves of 16. A size of 6 would
  // leave 3 per axis, which can't be halved.
  if (headDim < 4 || headDim % 4 != 0)
    refuse("head_dim must be a positive multiple of 4 (two rotary axes, each rotated in halves), got " +
           std::to_string(headDim));
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"num_hidden_layers", hiddenLayers},     {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize}, {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", keyValueHeads},  {"position_embedding_size", positionEmbeddingSize}};
  for (const auto& [key, value] : sizes)
    if (value < 1 || value > (std::int64_t{1} << 24)) refuse(std::string(key) + " must lie between 1 and 2^24");
  // A tighter cap than the shared 2^24 bound, for the layer count alone.
  if (hiddenLayers > 1024) refuse("num_hidden_layers must be at most 1024");
  // The loop above has already shown keyValueHeads to be at least 1, so the remainder can't divide
  // by zero. 12 heads with 4 key/value heads pass; 12 with 8 are refused.
  if (attentionHeads % keyValueHeads != 0) refuse("num_key_value_heads must divide num_attention_heads");
}

// Both nested objects are decoded first because top-level defaults further down are taken from
// them.
Gemma4Configuration Gemma4Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma4Configuration c;
  c.textConfiguration =
      decodeGemma4TextConfiguration(decoding::requireMember(json, "text_config", {}), {"text_config"});
  c.visionConfiguration =
      Gemma4VisionConfiguration::decodeAt(decoding::requireMember(json, "vision_config", {}), {"vision_config"});
  auto readInto = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) field = read(*value, decoding::Path{key});
  };
  readInto("model_type", c.modelType, decoding::readString);
  if (const PlainValue* quantization = decoding::optionalMember(json, "quantization"))
    c.quantization = LMCommon::BaseConfiguration::Quantization::decode(*quantization, {"quantization"});
  readInto("image_token_id", c.imageTokenId, decoding::readInt);
  readInto("audio_token_id", c.audioTokenId, decoding::readInt);
  readInto("video_token_id", c.videoTokenId, decoding::readInt);
  readInto("boi_token_id", c.boiTokenId, decoding::readInt);
  readInto("eoi_token_id", c.eoiTokenId, decoding::readInt);
  // A tower with "default_output_length" 140 gives 140 soft tokens per picture unless the
  // top-level key says otherwise.
  c.visionSoftTokensPerImage = c.visionConfiguration.defaultOutputLength;
  readInto("vision_soft_tokens_per_image", c.visionSoftTokensPerImage, decoding::readInt);
  readInto("vision_soft_tokens_per_video_frame", c.visionSoftTokensPerVideoFrame, decoding::readInt);
  c.tieWordEmbeddings = c.textConfiguration.tieWordEmbeddings;
  readInto("tie_word_embeddings", c.tieWordEmbeddings, readBool);
  // These three stay empty when absent. That is how vocabularySize() and hiddenSize() know to fall
  // back to the text settings.
  readInto("vocab_size", c._vocabularySize, decoding::readInt);
  readInto("hidden_size", c._hiddenSize, decoding::readInt);
  readInto("pad_token_id", c._padTokenId, decoding::readInt);
  return c;
}

void Gemma4Configuration::validate() const {
  textConfiguration.validate();
  for (const std::string& type : textConfiguration.resolvedLayerTypes())
    if (type != "full_attention" && type != "sliding_attention")
      refuseGemma4("layer_types may hold only \"full_attention\" and \"sliding_attention\", got \"" + type + "\"");
  visionConfiguration.validate();
  // Gemma4::inputEmbeddings cuts each frame to this many soft tokens, so a value of 0 would keep
  // nothing of a clip.
  if (visionSoftTokensPerVideoFrame < 1)
    refuseGemma4("vision_soft_tokens_per_video_frame must be at least 1, got " +
                 std::to_string(visionSoftTokensPerVideoFrame));
}

}  // namespace LMVision
