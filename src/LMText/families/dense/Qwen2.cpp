#include <LMText/families/dense/Qwen2.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Qwen2Configuration Qwen2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen2Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(1000000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  return c;
}

PlainValue Qwen2Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

std::int64_t Qwen2Configuration::headDimensions() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

float Qwen2Configuration::ropeScale() const {
  if (!ropeScaling) return 1.0f;
  const auto kind = ropeScaling->find("type");
  const auto factor = ropeScaling->find("factor");
  if (kind == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  const std::string* name = kind->second.stringValue();
  if (!name || *name != "linear") return 1.0f;
  const std::optional<float> value = factor->second.asFloat();
  if (!value) throw LMCommon::ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  return 1.0f / *value;
}

DenseDecoderLayout Qwen2Configuration::layout() const {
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
  layout.makeRope = [head = layout.headDimensions, traditional = ropeTraditional, base = ropeTheta,
                     scale = ropeScale()] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, scale);
  };
  return layout;
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Qwen2Configuration"), configuration_(configuration) {}

LMCommon::WeightMap Qwen2Model::sanitize(LMCommon::WeightMap weights) const {
  return dropRotaryFrequencies(LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
}

}  // namespace LMText
