#include <LMText/families/moe/OlmoE.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

OlmoEConfiguration OlmoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  OlmoEConfiguration c;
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
  c.numExperts = requiredInt(json, "num_experts");
  c.numExpertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.normTopkProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(false);
  return c;
}

PlainValue OlmoEConfiguration::encode() const {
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
  json["num_experts"] = numExperts;
  json["num_experts_per_tok"] = numExpertsPerToken;
  json["norm_topk_prob"] = normTopkProb;
  return json;
}

std::int64_t OlmoEConfiguration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

namespace {

MoEDecoderLayout checkedLayout(const OlmoEConfiguration& c) {
  MoEDecoderLayout layout;
  layout.family = "OlmoEConfiguration";
  const std::int64_t head = c.resolvedHeadDimensions();
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.kvHeads = c.kvHeads;
  layout.normEps = c.rmsNormEps;
  layout.attention.hiddenSize = c.hiddenSize;
  layout.attention.attentionHeads = c.attentionHeads;
  layout.attention.kvHeads = c.kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.bias = c.attentionBias;
  layout.attention.norms = MoEAttentionLayout::Norms::fullWidth;
  layout.attention.normEps = c.rmsNormEps;
  layout.attention.makeRope = [head, c] {
    return LMCommon::initializeRope(static_cast<int>(head), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                                    c.maxPositionEmbeddings);
  };
  layout.sparse.hiddenSize = c.hiddenSize;
  layout.sparse.expertSize = c.intermediateSize;
  layout.sparse.experts = c.numExperts;
  layout.sparse.topK = c.numExpertsPerToken;
  layout.sparse.router = RouterForm::probabilityRanked;
  layout.sparse.normalizeTopK = c.normTopkProb;
  layout.sparse.expertBias = c.mlpBias;
  layout.head = c.tieWordEmbeddings ? MoEDecoderLayout::Head::tied : MoEDecoderLayout::Head::own;
  validateMoELayout(layout, "num_experts");
  return layout;
}

}  // namespace

OlmoEModel::OlmoEModel(const OlmoEConfiguration& configuration)
    : MoEDecoderModel(checkedLayout(configuration)), configuration_(configuration) {}

LMCommon::WeightMap OlmoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                            {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
}

}  // namespace LMText
