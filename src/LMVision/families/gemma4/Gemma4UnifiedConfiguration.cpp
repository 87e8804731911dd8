/*
 * Builds the model's settings from parsed JSON and checks them as a separate step. decode starts
 * from a record holding its defaults, overwrites a field when its key carries a value, and passes
 * the text, vision and audio objects to their own decoders along with the path that errors should
 * name. It does not call validate, so a decoded record may still hold sizes out of range or at
 * odds with each other. validate has to run before those sizes shape any array, and it stops at
 * the first setting it refuses.
 */
#include <LMVision/families/gemma4/Gemma4UnifiedConfiguration.hpp>

#include <LMVision/families/gemma4/Gemma4Configuration.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Reads `key` into `field` when present and not null.
template <class Field, class Read>
void readUnified(const PlainValue& json, const decoding::Path& path, const char* key, Field& field, Read read) {
  // The key joins the path only for a value that is there, so a failing read can name the whole
  // place, such as vision_config followed by patch_size.
  if (const PlainValue* value = decoding::optionalMember(json, key))
    field = read(*value, decoding::appending(path, key));
}

[[noreturn]] void refuseUnified(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4UnifiedConfiguration: " + message);
}

// Both ends are allowed: 1 and 16777216 pass, 0 and 16777217 are refused. The upper bound also
// keeps the product of two checked sizes within 64 bits.
void requireSize(const std::string& key, std::int64_t value) {
  if (value < 1 || value > (std::int64_t{1} << 24))
    refuseUnified(key + " must lie between 1 and 2^24, got " + std::to_string(value));
}

}  // namespace

Gemma4UnifiedVisionConfiguration Gemma4UnifiedVisionConfiguration::decodeAt(const PlainValue& json) {
  const decoding::Path path{"vision_config"};
  decoding::requireObject(json, path);
  Gemma4UnifiedVisionConfiguration c;
  readUnified(json, path, "model_type", c.modelType, decoding::readString);
  readUnified(json, path, "patch_size", c.patchSize, decoding::readInt);
  readUnified(json, path, "pooling_kernel_size", c.poolingKernelSize, decoding::readInt);
  // Stays empty when the key is absent, which makes modelPatchSize() derive the side from the two
  // sizes above, 16 × 3 = 48 with the defaults.
  readUnified(json, path, "model_patch_size", c._modelPatchSize, decoding::readInt);
  readUnified(json, path, "mm_embed_dim", c.mmEmbedDim, decoding::readInt);
  readUnified(json, path, "mm_posemb_size", c.mmPositionEmbeddingSize, decoding::readInt);
  readUnified(json, path, "num_soft_tokens", c.numSoftTokens, decoding::readInt);
  readUnified(json, path, "rms_norm_eps", c.rmsNormEps, readFloat);
  readUnified(json, path, "output_proj_dims", c.outputProjectionDimensions, decoding::readInt);
  return c;
}

Gemma4UnifiedAudioConfiguration Gemma4UnifiedAudioConfiguration::decodeAt(const PlainValue& json) {
  const decoding::Path path{"audio_config"};
  decoding::requireObject(json, path);
  Gemma4UnifiedAudioConfiguration c;
  readUnified(json, path, "model_type", c.modelType, decoding::readString);
  readUnified(json, path, "audio_samples_per_token", c.audioSamplesPerToken, decoding::readInt);
  readUnified(json, path, "audio_embed_dim", c.audioEmbedDim, decoding::readInt);
  readUnified(json, path, "hidden_size", c.hiddenSize, decoding::readInt);
  readUnified(json, path, "output_proj_dims", c.outputProjectionDimensions, decoding::readInt);
  readUnified(json, path, "rms_norm_eps", c.rmsNormEps, readFloat);
  return c;
}

Gemma4UnifiedConfiguration Gemma4UnifiedConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma4UnifiedConfiguration c;
  // Without text_config the whole top-level object is decoded as the text settings, with an empty
  // path so that errors name top-level keys.
  if (const PlainValue* text = decoding::optionalMember(json, "text_config"))
    c.textConfiguration = decodeGemma4TextConfiguration(*text, {"text_config"});
  else
    c.textConfiguration = decodeGemma4TextConfiguration(json, {});
  // An empty object still creates the record, filled with defaults, and so counts as a model with
  // vision; only an absent or null key leaves the optional empty. The audio record follows the
  // same rule.
  if (const PlainValue* vision = decoding::optionalMember(json, "vision_config"))
    c.visionConfiguration = Gemma4UnifiedVisionConfiguration::decodeAt(*vision);
  if (const PlainValue* audio = decoding::optionalMember(json, "audio_config"))
    c.audioConfiguration = Gemma4UnifiedAudioConfiguration::decodeAt(*audio);
  const decoding::Path top;
  readUnified(json, top, "model_type", c.modelType, decoding::readString);
  if (const PlainValue* quantization = decoding::optionalMember(json, "quantization"))
    c.quantization = LMCommon::BaseConfiguration::Quantization::decode(*quantization, {"quantization"});
  readUnified(json, top, "image_token_id", c.imageTokenId, decoding::readInt);
  readUnified(json, top, "audio_token_id", c.audioTokenId, decoding::readInt);
  readUnified(json, top, "video_token_id", c.videoTokenId, decoding::readInt);
  readUnified(json, top, "boi_token_id", c.boiTokenId, decoding::readInt);
  readUnified(json, top, "eoi_token_id", c.eoiTokenId, decoding::readInt);
  readUnified(json, top, "boa_token_id", c.boaTokenId, decoding::readInt);
  readUnified(json, top, "eoa_token_id", c.eoaTokenId, decoding::readInt);
  // Runs only while the optional is still empty, so eoa_token_index is not even type-checked
  // beside a usable eoa_token_id.
  if (!c.eoaTokenId) readUnified(json, top, "eoa_token_index", c.eoaTokenId, decoding::readInt);
  readUnified(json, top, "vision_soft_tokens_per_image", c.visionSoftTokensPerImage, decoding::readInt);
  readUnified(json, top, "vision_soft_tokens_per_video_frame", c.visionSoftTokensPerVideoFrame, decoding::readInt);
  readUnified(json, top, "audio_soft_tokens_per_image", c.audioSoftTokensPerImage, decoding::readInt);
  readUnified(json, top, "audio_ms_per_token", c.audioMsPerToken, decoding::readInt);
  readUnified(json, top, "tie_word_embeddings", c.tieWordEmbeddings, readBool);
  // This and the next two stay optional rather than being copied into the text settings:
  // vocabularySize() and hiddenSize() prefer them and otherwise fall back to the text record.
  readUnified(json, top, "vocab_size", c._vocabularySize, decoding::readInt);
  readUnified(json, top, "hidden_size", c._hiddenSize, decoding::readInt);
  readUnified(json, top, "pad_token_id", c._padTokenId, decoding::readInt);
  return c;
}

void Gemma4UnifiedConfiguration::validate() const {
  textConfiguration.validate();
  for (const std::string& type : textConfiguration.resolvedLayerTypes())
    if (type != "full_attention" && type != "sliding_attention")
      refuseUnified("layer_types may hold only \"full_attention\" and \"sliding_attention\", got \"" + type + "\"");
  if (const auto& v = visionConfiguration) {
    requireSize("vision_config.patch_size", v->patchSize);
    requireSize("vision_config.pooling_kernel_size", v->poolingKernelSize);
    // Must follow the two checks above, because modelPatchSize() may multiply those sizes: once
    // each is at most 2^24, the product is at most 2^48 and cannot overflow.
    requireSize("vision_config.model_patch_size", v->modelPatchSize());
    // A tighter limit than the general one, since patchDimensions() squares the side: 1024 gives
    // 1024 × 1024 × 3 = 3145728 values per patch.
    if (v->modelPatchSize() > 1024)
      refuseUnified("vision_config.model_patch_size must be at most 1024, got " + std::to_string(v->modelPatchSize()));
    requireSize("vision_config.mm_embed_dim", v->mmEmbedDim);
    requireSize("vision_config.mm_posemb_size", v->mmPositionEmbeddingSize);
    requireSize("vision_config.output_proj_dims", v->outputProjectionDimensions);
    // Both default to 3840, so a file that changes only one of the two keys is refused here.
    if (v->outputProjectionDimensions != v->mmEmbedDim)
      refuseUnified("vision_config.output_proj_dims " + std::to_string(v->outputProjectionDimensions) +
                    " must equal mm_embed_dim " + std::to_string(v->mmEmbedDim) +
                    ": the projection reads the patch embedder's output");
  }
  if (const auto& a = audioConfiguration) requireSize("audio_config.output_proj_dims", a->outputProjectionDimensions);
}

}  // namespace LMVision
