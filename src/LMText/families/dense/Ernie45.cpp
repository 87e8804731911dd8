#include <LMText/families/dense/Ernie45.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Ernie45Configuration Ernie45Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Ernie45Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numKeyValueHeads = requiredInt(json, "num_key_value_heads");
  c.headDim = requiredInt(json, "head_dim");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.useBias = readBool(decoding::requireMember(json, "use_bias", {}), {"use_bias"});
  c.tieWordEmbeddings = readBool(decoding::requireMember(json, "tie_word_embeddings", {}), {"tie_word_embeddings"});
  return c;
}

PlainValue Ernie45Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["num_attention_heads"] = numAttentionHeads;
  json["num_key_value_heads"] = numKeyValueHeads;
  json["head_dim"] = resolvedHeadDim();
  json["num_hidden_layers"] = numHiddenLayers;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["rope_theta"] = ropeTheta;
  json["use_bias"] = useBias;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

std::int64_t Ernie45Configuration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

DenseDecoderLayout Ernie45Configuration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = numHiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = numAttentionHeads;
  layout.kvHeads = numKeyValueHeads;
  layout.headDimensions = resolvedHeadDim();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyValueBias = useBias;
  layout.outputBias = useBias;
  layout.mlpBias = useBias;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = layout.headDimensions, theta = ropeTheta, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, true, std::nullopt, positions);
  };
  return layout;
}

void Ernie45Configuration::validate() const { layout().validate("Ernie45Configuration"); }

Ernie45Model::Ernie45Model(const Ernie45Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Ernie45Configuration"), configuration_(configuration) {}

LMCommon::WeightMap Ernie45Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
