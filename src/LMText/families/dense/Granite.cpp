#include <LMText/families/dense/Granite.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

bool readRequiredBool(const PlainValue& json, const std::string& key) {
  return readBool(decoding::requireMember(json, key, {}), {key});
}

}  // namespace

GraniteConfiguration GraniteConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GraniteConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.logitsScaling = requiredFloat(json, "logits_scaling");
  c.attentionMultiplier = requiredFloat(json, "attention_multiplier");
  c.embeddingMultiplier = requiredFloat(json, "embedding_multiplier");
  c.residualMultiplier = requiredFloat(json, "residual_multiplier");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.attentionBias = readRequiredBool(json, "attention_bias");
  c.mlpBias = readRequiredBool(json, "mlp_bias");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000000.0f);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = readRequiredBool(json, "tie_word_embeddings");
  return c;
}

PlainValue GraniteConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["logits_scaling"] = logitsScaling;
  json["attention_multiplier"] = attentionMultiplier;
  json["embedding_multiplier"] = embeddingMultiplier;
  json["residual_multiplier"] = residualMultiplier;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["num_key_value_heads"] = kvHeads;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  json["rope_theta"] = ropeTheta;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

std::int64_t GraniteConfiguration::headDimensions() const {
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

void GraniteConfiguration::validate() const {
  validateDecoderSizes("GraniteConfiguration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       headDimensions(), vocabularySize);
  if (logitsScaling == 0.0f)
    throw LMCommon::ModelFactoryError::invalidConfiguration("GraniteConfiguration: logits_scaling must not be 0");
}

FamilyDecoderLayout GraniteConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  if (!tieWordEmbeddings) layout.headKey = "lm_head";
  layout.embeddingMultiplier = embeddingMultiplier;
  layout.logitsDivisor = logitsScaling;

  layout.block.residualMultiplier = residualMultiplier;
  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = headDimensions();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = attentionMultiplier;
  layout.attention.queryKeyValueBias = attentionBias;
  layout.attention.outputBias = attentionBias;
  layout.attention.makeRope = [head, theta = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, false, scaling, positions);
  };

  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  layout.feedForward.bias = mlpBias;
  return layout;
}

GraniteModel::GraniteModel(const GraniteConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap GraniteModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
