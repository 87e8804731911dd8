/*
 * Reads a PaliGemma configuration from JSON, checks it, and translates its text and vision halves
 * into the settings types of the shared Gemma decoder and SigLIP tower. Decoding fills the fields
 * without comparing them; validate() is a separate call that checks sizes and how the halves fit
 * together. It goes through tower() for the vision half, so the checks see the translated
 * settings.
 */
#include <LMVision/families/paligemma/PaliGemmaConfiguration.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

// Head dimensions, epsilon and the rope settings are taken through accessors, not from the raw
// optional fields. The tanh approximation of GELU is switched off here regardless of the JSON.
LMText::GemmaLayout PaliGemmaTextConfiguration::layout() const {
  LMText::GemmaLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.headDimensions = headDimensions();
  layout.kvHeads = kvHeads;
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps();
  layout.ropeTheta = ropeTheta();
  layout.ropeTraditional = ropeTraditional();
  layout.tanhApproximation = false;
  return layout;
}

// Sizes are required, while the epsilon and the two rope settings are read as optional values. No
// range is checked at this stage.
PaliGemmaTextConfiguration PaliGemmaTextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"text_config"});
  PaliGemmaTextConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c._rmsNormEps = optional<float>(json, "rms_norm_eps", readFloat);
  c._ropeTheta = optional<float>(json, "rope_theta", readFloat);
  c._ropeTraditional = optional<bool>(json, "rope_traditional", readBool);
  return c;
}

// The post-layer-norm epsilon is fixed at 1e-5 and does not follow layer_norm_eps, which sets only
// the other epsilon.
SigLIPVisionSettings PaliGemmaVisionConfiguration::tower() const {
  SigLIPVisionSettings s;
  s.hiddenSize = hiddenSize;
  s.intermediateSize = intermediateSize;
  s.attentionHeads = attentionHeads;
  s.layers = hiddenLayers;
  s.patchSize = patchSize;
  s.imageSize = imageSize;
  s.channels = channels();
  s.layerNormEps = layerNormEps();
  s.postLayerNormEps = 1e-5f;
  return s;
}

PaliGemmaVisionConfiguration PaliGemmaVisionConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"vision_config"});
  PaliGemmaVisionConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.patchSize = requiredInt(json, "patch_size");
  c.projectionDimensions = requiredInt(json, "projection_dim");
  c.imageSize = requiredInt(json, "image_size");
  c._channels = optional<std::int64_t>(json, "num_channels", decoding::readInt);
  c._layerNormEps = optional<float>(json, "layer_norm_eps", readFloat);
  return c;
}

// The nested objects are decoded before the top-level keys, so a fault in text_config surfaces
// ahead of one in vision_config or in the outer keys. The outer vocab_size and hidden_size are
// stored apart from the text half's own values.
PaliGemmaConfiguration PaliGemmaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  PaliGemmaConfiguration c;
  c.textConfiguration = PaliGemmaTextConfiguration::decode(decoding::requireMember(json, "text_config", {}));
  c.visionConfiguration = PaliGemmaVisionConfiguration::decode(decoding::requireMember(json, "vision_config", {}));
  c.modelType = requiredText(json, "model_type");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.ignoreIndex = requiredInt(json, "ignore_index");
  c.imageTokenIndex = requiredInt(json, "image_token_index");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.padTokenId = requiredInt(json, "pad_token_id");
  return c;
}

// Each check throws on failure, so only the first problem found is reported.
void PaliGemmaConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("PaliGemma: " + message);
  };
  const auto& v = visionConfiguration;
  const auto& t = textConfiguration;
  if (v.modelType != "siglip_vision_model")
    refuse("vision_config.model_type must be \"siglip_vision_model\", got \"" + v.modelType + "\"");
  v.tower().validate();
  LMText::validateDecoderSizes("PaliGemma", t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads,
                               t.kvHeads, t.headDimensions(), t.vocabularySize);
  // The two widths must match exactly: 2048 against 2048 passes, 1152 against 2048 is refused.
  if (v.projectionDimensions != t.hiddenSize)
    refuse("vision_config.projection_dim " + std::to_string(v.projectionDimensions) +
           " must equal the text hidden_size " + std::to_string(t.hiddenSize));
  // The outer hidden_size need only be at least 1; it is not compared with the text half's value.
  if (hiddenSize < 1) refuse("hidden_size must be positive, got " + std::to_string(hiddenSize));
}

}  // namespace LMVision
