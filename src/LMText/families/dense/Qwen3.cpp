#include <LMText/families/dense/Qwen3.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

Qwen3Configuration Qwen3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(1000000.0f);
  c.headDim = requiredInt(json, "head_dim");
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(32768);
  return c;
}

PlainValue Qwen3Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["head_dim"] = headDim;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  return json;
}

void Qwen3Configuration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

DenseDecoderLayout Qwen3Configuration::layout() const {
  DenseDecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  layout.intermediateSize = intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDimensions = headDim;
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  layout.queryKeyNorms = true;
  layout.tieWordEmbeddings = tieWordEmbeddings;
  layout.makeRope = [head = headDim, base = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), base, false, scaling, positions);
  };
  return layout;
}

namespace {

DenseDecoderLayout checkedLayout(const Qwen3Configuration& configuration) {
  DenseDecoderLayout layout = configuration.layout();
  layout.validate("Qwen3Configuration");
  return layout;
}

}  // namespace

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& configuration)
    : DenseModelInner(checkedLayout(configuration)) {}

Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), "Qwen3Configuration",
                        [&configuration] { return std::make_shared<Qwen3ModelInner>(configuration); }),
      configuration_(configuration) {}

LMCommon::WeightMap Qwen3Model::sanitize(LMCommon::WeightMap weights) const {
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

std::optional<LMCommon::ReasoningConfig> Qwen3Model::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::qwen3();
}

}  // namespace LMText
