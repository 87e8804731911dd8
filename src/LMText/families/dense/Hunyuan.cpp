#include <LMText/families/dense/Hunyuan.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

HunyuanConfiguration HunyuanConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  HunyuanConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  if (auto head = optional<std::int64_t>(json, "head_dim", decoding::readInt))
    c.headDim = *head;
  else if (auto alternative = optional<std::int64_t>(json, "attention_head_dim", decoding::readInt))
    c.headDim = *alternative;
  else
    c.headDim = c.attentionHeads != 0 ? c.hiddenSize / c.attentionHeads : 0;
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.useQkNorm = optional<bool>(json, "use_qk_norm", readBool).value_or(true);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(32768);
  return c;
}

PlainValue HunyuanConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["head_dim"] = headDim;
  json["rope_theta"] = ropeTheta;
  json["attention_bias"] = attentionBias;
  json["use_qk_norm"] = useQkNorm;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  return json;
}

void HunyuanConfiguration::validate() const {
  validateDecoderSizes("HunyuanConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim, vocabularySize);
  // The alpha rule raises alpha to head / (head - 2).
  if (headDim == 2)
    throw LMCommon::ModelFactoryError::invalidConfiguration("HunyuanConfiguration: the head dimension must not be 2");
}

float HunyuanConfiguration::ropeAlpha() const {
  if (!ropeScaling) return 1.0f;
  const auto alpha = ropeScaling->find("alpha");
  if (alpha == ropeScaling->end()) return 1.0f;
  return alpha->second.asFloat().value_or(1.0f);
}

FamilyDecoderLayout HunyuanConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";

  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = headDim;
  layout.attention.scale = std::pow(static_cast<float>(headDim), -0.5f);
  layout.attention.queryKeyValueBias = attentionBias;
  layout.attention.outputBias = attentionBias;
  if (useQkNorm) {
    layout.attention.headNorms = HeadNorms::afterRotation;
    layout.attention.queryNormKey = "query_layernorm";
    layout.attention.keyNormKey = "key_layernorm";
    layout.attention.normEps = rmsNormEps;
  }
  layout.attention.makeRope = [head = headDim, theta = ropeTheta, alpha = ropeAlpha()] {
    return std::make_shared<LMCommon::DynamicNTKAlphaRoPE>(static_cast<int>(head), theta, alpha, false);
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  return layout;
}

HunyuanModel::HunyuanModel(const HunyuanConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap HunyuanModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
