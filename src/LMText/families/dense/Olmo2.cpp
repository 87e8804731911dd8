#include <LMText/families/dense/Olmo2.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Olmo2Configuration Olmo2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Olmo2Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  return c;
}

PlainValue Olmo2Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  if (headDimensions) json["head_dim"] = *headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  return json;
}

std::int64_t Olmo2Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

void Olmo2Configuration::validate() const {
  validateDecoderSizes("Olmo2Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim(), vocabularySize);
}

FamilyDecoderLayout olmoPostNormLayout(std::int64_t vocabularySize, std::int64_t hiddenSize, std::int64_t hiddenLayers,
                                       std::int64_t intermediateSize, std::int64_t attentionHeads, std::int64_t kvHeads,
                                       std::int64_t headDim, float rmsNormEps, bool attentionBias, bool mlpBias,
                                       bool tied) {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tied) layout.headKey = "lm_head";

  layout.block.residual = ResidualForm::postNorm;
  layout.block.postNormKey = "post_attention_layernorm";
  layout.block.mlpOutputNormKey = "post_feedforward_layernorm";
  layout.block.makeNorm = [hiddenSize, rmsNormEps] { return std::make_shared<RMSNorm>(hiddenSize, rmsNormEps); };

  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = headDim;
  layout.attention.scale = std::pow(static_cast<float>(headDim), -0.5f);
  layout.attention.queryKeyValueBias = attentionBias;
  layout.attention.outputBias = attentionBias;
  layout.attention.headNorms = HeadNorms::fullWidthBeforeSplit;
  layout.attention.normEps = rmsNormEps;

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  layout.feedForward.bias = mlpBias;
  return layout;
}

FamilyDecoderLayout Olmo2Configuration::layout() const {
  const std::int64_t head = headDim();
  FamilyDecoderLayout layout =
      olmoPostNormLayout(vocabularySize, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, head,
                         rmsNormEps, attentionBias, mlpBias, tieWordEmbeddings);
  layout.attention.makeRope = [head, theta = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                               positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, traditional, scaling, positions);
  };
  return layout;
}

Olmo2Model::Olmo2Model(const Olmo2Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap sanitizeOlmoWeights(LMCommon::WeightMap weights, bool tieWordEmbeddings) {
  weights = dropWeightsContaining(std::move(weights), "self_attn.rotary_emb.inv_freq");
  return LMCommon::filterLMHeadWeights(std::move(weights), tieWordEmbeddings);
}

LMCommon::WeightMap Olmo2Model::sanitize(LMCommon::WeightMap weights) const {
  return sanitizeOlmoWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
