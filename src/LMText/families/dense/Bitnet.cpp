#include <LMText/families/dense/Bitnet.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

BitnetConfiguration BitnetConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  BitnetConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("bitnet");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  return c;
}

PlainValue BitnetConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  if (headDimensions) json["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  json["num_key_value_heads"] = kvHeads;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

std::int64_t BitnetConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

void BitnetConfiguration::validate() const {
  validateDecoderSizes("BitnetConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDim(), vocabularySize);
  auto refuse = [](const std::string& why) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("BitnetConfiguration: " + why);
  };
  if (attentionHeads * headDim() != hiddenSize)
    refuse("num_attention_heads * head_dim must equal hidden_size, the width of the attention sub-norm");
  for (std::int64_t width : {hiddenSize, intermediateSize, kvHeads * headDim()})
    if (width % 4 != 0) refuse("every projection width must be a multiple of 4 for the ternary packing");
}

FamilyDecoderLayout BitnetConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";

  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = headDim();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.queryKeyValueBias = attentionBias;
  layout.attention.outputBias = attentionBias;
  layout.attention.ternary = true;
  layout.attention.outputSubNormWidth = hiddenSize;
  layout.attention.normEps = rmsNormEps;
  layout.attention.makeRope = [head, theta = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                               positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, traditional, scaling, positions);
  };

  layout.feedForward.form = FeedForwardForm::squaredReluGated;
  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  layout.feedForward.bias = mlpBias;
  layout.feedForward.ternary = true;
  layout.feedForward.subNorm = true;
  layout.feedForward.subNormEps = rmsNormEps;
  return layout;
}

BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap BitnetModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
