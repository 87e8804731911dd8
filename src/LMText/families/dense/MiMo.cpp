#include <LMText/families/dense/MiMo.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MiMoConfiguration MiMoConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MiMoConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(32768);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.numNextnPredictLayers = optional<std::int64_t>(json, "num_nextn_predict_layers", decoding::readInt).value_or(2);
  return c;
}

PlainValue MiMoConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["num_nextn_predict_layers"] = numNextnPredictLayers;
  return json;
}

std::int64_t MiMoConfiguration::headDimensions() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

DenseDecoderLayout MiMoConfiguration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDimensions = headDimensions();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyValueBias = true;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = layout.headDimensions, base = ropeTheta, traditional = ropeTraditional,
                     scaling = ropeScaling] {
    return LMCommon::initializeRope(static_cast<int>(head), base, traditional, scaling, std::nullopt);
  };
  return layout;
}

MiMoModel::MiMoModel(const MiMoConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "MiMoConfiguration"), configuration_(configuration) {}

LMCommon::WeightMap MiMoModel::sanitize(LMCommon::WeightMap weights) const {
  weights = dropRotaryFrequencies(LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("model.mtp_layers.", 0) == 0 ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace LMText
