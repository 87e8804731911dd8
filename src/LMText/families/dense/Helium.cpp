#include <LMText/families/dense/Helium.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

HeliumConfiguration HeliumConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  HeliumConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(100000.0f);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  return c;
}

PlainValue HeliumConfiguration::encode() const {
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
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  return json;
}

DenseDecoderLayout HeliumConfiguration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDimensions = attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyValueBias = attentionBias;
  layout.outputBias = false;
  layout.mlpBias = mlpBias;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = layout.headDimensions, theta = ropeTheta, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, true, std::nullopt, positions);
  };
  return layout;
}

void HeliumConfiguration::validate() const { layout().validate("HeliumConfiguration"); }

HeliumModel::HeliumModel(const HeliumConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "HeliumConfiguration"), configuration_(configuration) {}

LMCommon::WeightMap HeliumModel::sanitize(LMCommon::WeightMap weights) const {
  return dropRotaryFrequencies(std::move(weights));
}

}  // namespace LMText
