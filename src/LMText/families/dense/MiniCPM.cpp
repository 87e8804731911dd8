#include <LMText/families/dense/MiniCPM.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MiniCPMConfiguration MiniCPMConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MiniCPMConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("minicpm");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.dimModelBase = optional<std::int64_t>(json, "dim_model_base", decoding::readInt).value_or(c.hiddenSize);
  c.scaleDepth = optional<float>(json, "scale_depth", readFloat).value_or(1.0f);
  c.scaleEmb = optional<float>(json, "scale_emb", readFloat).value_or(1.0f);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  return c;
}

PlainValue MiniCPMConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["dim_model_base"] = dimModelBase;
  json["scale_depth"] = scaleDepth;
  json["scale_emb"] = scaleEmb;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

std::int64_t MiniCPMConfiguration::headDimensions() const {
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

float MiniCPMConfiguration::residualScale() const { return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers)); }

void MiniCPMConfiguration::validate() const {
  validateDecoderSizes("MiniCPMConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDimensions(), vocabularySize);
  // The residual scale divides by the square root of the layer count.
  if (hiddenLayers <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("MiniCPMConfiguration: num_hidden_layers must be positive");
  if (dimModelBase <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration("MiniCPMConfiguration: dim_model_base must be positive");
}

FamilyDecoderLayout MiniCPMConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";
  // Multiplying by exactly 1 is skipped.
  if (scaleEmb != 1.0f) layout.embeddingMultiplier = scaleEmb;
  // Dividing the final hidden states by the ratio divides the logits by it:
  // the head is linear without a bias.
  const float ratio = static_cast<float>(hiddenSize) / static_cast<float>(dimModelBase);
  if (ratio != 0.0f && ratio != 1.0f) layout.logitsDivisor = ratio;

  layout.block.residualMultiplier = residualScale();
  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = headDimensions();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.makeRope = [head, theta = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, false, scaling, positions);
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  return layout;
}

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap MiniCPMModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
