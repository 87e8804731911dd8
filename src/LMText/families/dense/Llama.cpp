#include <LMText/families/dense/Llama.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::DecodingError;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

void validateRopeScaling(const LMCommon::RoPEScalingConfig& scaling) {
  const decoding::Path path{"rope_scaling"};
  if (!scaling.count("factor")) throw DecodingError::dataCorrupted(path, "rope_scaling must contain 'factor'");
  auto kind = scaling.find("type");
  if (kind == scaling.end()) kind = scaling.find("rope_type");
  if (kind == scaling.end())
    throw DecodingError::dataCorrupted(path, "rope_scaling must contain either 'type' or 'rope_type'");
  if (const std::string* name = kind->second.stringValue()) {
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      throw DecodingError::dataCorrupted(
          path, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3', got '" + *name + "'");
  }
}

LlamaConfiguration LlamaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LlamaConfiguration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.rmsNormEps = readFloat(decoding::requireMember(json, "rms_norm_eps", {}), {"rms_norm_eps"});
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling")) {
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
    validateRopeScaling(*c.ropeScaling);
  }
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(true);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", readBool).value_or(false);
  c.modelType = optional<std::string>(json, "model_type", decoding::readString);
  return c;
}

PlainValue LlamaConfiguration::encode() const {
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
  json["rope_traditional"] = ropeTraditional;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  json["mlp_bias"] = mlpBias;
  if (modelType) json["model_type"] = *modelType;
  return json;
}

std::int64_t LlamaConfiguration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

DenseDecoderLayout LlamaConfiguration::layout() const {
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
  layout.makeRope = [head = layout.headDimensions, theta = ropeTheta, traditional = ropeTraditional,
                     scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, traditional, scaling, positions);
  };
  return layout;
}

void LlamaConfiguration::validate() const { layout().validate("LlamaConfiguration"); }

LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), "LlamaConfiguration"), configuration_(configuration) {}

LMCommon::WeightMap LlamaModel::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(dropRotaryFrequencies(std::move(weights)), configuration_.tieWordEmbeddings);
}

std::shared_ptr<const LMCommon::MessageGenerator> LlamaModel::messageGenerator(
    const LMCommon::Tokenizer& tokenizer) const {
  return systemRoleProbeGenerator(tokenizer);
}

std::optional<LMCommon::ToolCallFormat> LlamaModel::toolCallFormat() const {
  return llamaToolCallFormat(configuration_.modelType, configuration_.vocabularySize, configuration_.ropeScaling);
}

}  // namespace LMText
