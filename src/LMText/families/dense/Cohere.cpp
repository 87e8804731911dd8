/*
 * Reads and writes the configuration as JSON and fills in a decoder layout by hand, with parallel
 * residual blocks, layer norms and scaled logits. The head width is never read from JSON but
 * derived from the hidden size, and both validation and layout use that same derived value.
 */
#include <LMText/families/dense/Cohere.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

CohereConfiguration CohereConfiguration::decode(const PlainValue& json) {
  // The root is checked to be an object before any key is looked up in it.
  decoding::requireObject(json, {});
  CohereConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.layerNormEps = requiredFloat(json, "layer_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(8000000.0f);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.logitScale = requiredFloat(json, "logit_scale");
  return c;
}

PlainValue CohereConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  // Written even when decoding fell back to the default, so the encoded form states the value in
  // use.
  json["rope_theta"] = ropeTheta;
  json["vocab_size"] = vocabularySize;
  json["layer_norm_eps"] = layerNormEps;
  json["logit_scale"] = logitScale;
  json["rope_traditional"] = ropeTraditional;
  // Left out when unset, so that decoding the output again leaves the optional empty.
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  return json;
}

// validate() evaluates this as an argument before any size has been checked, so zero or negative
// head counts must give 0 here instead of dividing. The division truncates: 4096 over 32 heads
// gives 128, but 100 over 3 gives 33.
std::int64_t CohereConfiguration::headDimensions() const {
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

void CohereConfiguration::validate() const {
  validateDecoderSizes("CohereConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDimensions(), vocabularySize);
}

FamilyDecoderLayout CohereConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  layout.logitsMultiplier = logitScale;

  layout.block.residual = ResidualForm::parallel;
  // The size and epsilon are captured by value, so the factory stays usable after this
  // configuration is gone, and each call makes a separate norm.
  layout.block.makeNorm = [H = hiddenSize, eps = layerNormEps] { return std::make_shared<LayerNorm>(H, eps); };

  const std::int64_t head = headDimensions();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  // Uses the derived head width, so 128 gives about 0.088; a width of 0 would give infinity, which
  // is why validation has to precede layout().
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.makeRope = [head, theta = ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), true, theta, 1.0f);
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  return layout;
}

// The comma expression keeps that order, validating the parameter before its layout is computed
// for the base class.
CohereModel::CohereModel(const CohereConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

}  // namespace LMText
