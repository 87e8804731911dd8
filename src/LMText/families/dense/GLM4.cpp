#include <LMText/families/dense/GLM4.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

GLM4Configuration GLM4Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GLM4Configuration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.attentionBias = readBool(decoding::requireMember(json, "attention_bias", {}), {"attention_bias"});
  c.headDim = requiredInt(json, "head_dim");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(true);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(32768);
  return c;
}

PlainValue GLM4Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["attention_bias"] = attentionBias;
  json["head_dim"] = headDim;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["partial_rotary_factor"] = partialRotaryFactor;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["model_type"] = modelType;
  return json;
}

std::int64_t GLM4Configuration::resolvedHeadDim() const {
  if (headDim >= 1) return headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

std::int64_t GLM4Configuration::rotatedDimensions() const {
  const float product = partialRotaryFactor * static_cast<float>(resolvedHeadDim());
  if (!std::isfinite(product) || product < 0 || product > static_cast<float>(resolvedHeadDim())) return -1;
  return static_cast<std::int64_t>(product);
}

void GLM4Configuration::validate() const {
  validateDecoderSizes("GLM4Configuration", hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                       resolvedHeadDim(), vocabularySize);
  const std::int64_t rotated = rotatedDimensions();
  if (rotated <= 0 || rotated % 2 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "GLM4Configuration: partial_rotary_factor must rotate a positive even number of features within the head");
}

FamilyDecoderLayout GLM4Configuration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.kvHeads = kvHeads;
  layout.headKey = "lm_head";

  layout.block.residual = ResidualForm::sandwich;
  layout.block.makeNorm = [H = hiddenSize, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  const std::int64_t head = resolvedHeadDim();
  layout.attention.hiddenSize = hiddenSize;
  layout.attention.attentionHeads = attentionHeads;
  layout.attention.kvHeads = kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.queryKeyValueBias = attentionBias;
  layout.attention.makeRope = [rotated = rotatedDimensions(), theta = ropeTheta, traditional = ropeTraditional,
                               positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(rotated), theta, traditional, std::nullopt, positions);
  };

  layout.feedForward.form = FeedForwardForm::fusedGateUp;
  layout.feedForward.hiddenSize = hiddenSize;
  layout.feedForward.intermediateSize = intermediateSize;
  return layout;
}

GLM4Model::GLM4Model(const GLM4Configuration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

LMCommon::WeightMap GLM4Model::sanitize(LMCommon::WeightMap weights) const {
  if (configuration_.tieWordEmbeddings && !weights.count("lm_head.weight")) {
    for (const char* part : {".weight", ".scales", ".biases"}) {
      const auto embedding = weights.find(std::string("model.embed_tokens") + part);
      if (embedding != weights.end()) weights.emplace(std::string("lm_head") + part, embedding->second);
    }
  }
  return weights;
}

std::optional<LMCommon::ToolCallFormat> GLM4Model::toolCallFormat() const { return LMCommon::ToolCallFormat::glm4; }

}  // namespace LMText
