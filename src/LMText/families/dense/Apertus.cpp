#include <LMText/families/dense/Apertus.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/families/dense/Llama.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

ApertusConfiguration ApertusConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  ApertusConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numKeyValueHeads =
      optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.numAttentionHeads);
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabSize = requiredInt(json, "vocab_size");
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(1000000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling")) {
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
    validateRopeScaling(*c.ropeScaling);
  }
  return c;
}

PlainValue ApertusConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_hidden_layers"] = numHiddenLayers;
  json["num_attention_heads"] = numAttentionHeads;
  json["num_key_value_heads"] = numKeyValueHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabSize;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  return json;
}

std::int64_t ApertusConfiguration::headDim() const {
  return numAttentionHeads != 0 ? hiddenSize / numAttentionHeads : 0;
}

void ApertusConfiguration::validate() const {
  validateDecoderSizes("ApertusConfiguration", hiddenSize, numHiddenLayers, intermediateSize, numAttentionHeads,
                       numKeyValueHeads, headDim(), vocabSize);
}

FamilyDecoderLayout ApertusConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabSize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = numHiddenLayers;
  layout.kvHeads = numKeyValueHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";

  layout.block.inputNormKey = "attention_layernorm";
  layout.block.postNormKey = "feedforward_layernorm";
  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = headDim();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = numAttentionHeads;
  layout.attention.kvHeads = numKeyValueHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.headNorms = HeadNorms::beforeRotation;
  layout.attention.normEps = rmsNormEps;
  layout.attention.makeRope = [head, theta = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                               positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, traditional, scaling, positions);
  };

  layout.feedForward.form = FeedForwardForm::xielu;
  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  return layout;
}

ApertusModel::ApertusModel(const ApertusConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap ApertusModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::shared_ptr<const LMCommon::MessageGenerator> ApertusModel::messageGenerator(
    const LMCommon::Tokenizer& tokenizer) const {
  return systemRoleProbeGenerator(tokenizer);
}

}  // namespace LMText
