#include <LMText/families/dense/SmolLM3.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

std::vector<std::int64_t> readLayerIndexList(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readInt(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

}  // namespace

SmolLM3Configuration SmolLM3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  SmolLM3Configuration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("smollm3");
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
  c.noRopeLayerInterval = optional<std::int64_t>(json, "no_rope_layer_interval", decoding::readInt).value_or(4);
  c.noRopeLayers = optional<std::vector<std::int64_t>>(json, "no_rope_layers", readLayerIndexList);
  // The record holds the list whether it was given or derived.
  c.noRopeLayers = c.layerFlags();
  return c;
}

PlainValue SmolLM3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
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
  json["no_rope_layer_interval"] = noRopeLayerInterval;
  json["no_rope_layers"] = layerFlags();
  return json;
}

std::vector<std::int64_t> SmolLM3Configuration::layerFlags() const {
  if (noRopeLayers) return *noRopeLayers;
  std::vector<std::int64_t> flags;
  if (hiddenLayers > 0 && noRopeLayerInterval == 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "SmolLM3Configuration: no_rope_layer_interval must not be 0 when no_rope_layers is absent");
  for (std::int64_t j = 0; j < hiddenLayers; ++j) flags.push_back((j + 1) % noRopeLayerInterval == 0 ? 0 : 1);
  return flags;
}

std::int64_t SmolLM3Configuration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

DenseDecoderLayout SmolLM3Configuration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDimensions = resolvedHeadDimensions();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyValueBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = layout.headDimensions, traditional = ropeTraditional, base = ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, 1.0f);
  };
  return layout;
}

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "SmolLM3Configuration"), configuration_(configuration) {
  const std::vector<std::int64_t> flags = configuration.layerFlags();
  const auto& layers = static_cast<const DenseModelInner&>(*child("model")).layers();
  const auto nope = std::make_shared<NoPE>();
  for (std::size_t i = 0; i < flags.size() && i < layers.size(); ++i)
    if (flags[i] == 0) static_cast<DenseAttention&>(*layers[i]->child("self_attn")).setRope(nope);
}

LMCommon::WeightMap SmolLM3Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

}  // namespace LMText
