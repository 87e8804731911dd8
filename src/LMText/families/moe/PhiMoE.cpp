/*
 * Turns a JSON configuration into a typed struct and back, and maps that struct onto the layout
 * from which the shared mixture-of-experts decoder is built. The model constructor sends the
 * configuration through checkedLayout first, so a size that cannot work throws before the base
 * class starts to build modules. When weights are loaded, sanitize renames and stacks the
 * per-expert tensors, using the same layer count, expert count and block key that the layout was
 * given.
 */
#include <LMText/families/moe/PhiMoE.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/SuScaledRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

PhiMoEConfiguration PhiMoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  PhiMoEConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.originalMaxPositionEmbeddings = requiredInt(json, "original_max_position_embeddings");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  // An absent key leaves the optional empty; encode then omits it, and checkedLayout falls back to
  // default scaling.
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = RopeScalingWithFactorArrays::decode(*scaling);
  c.numLocalExperts = requiredInt(json, "num_local_experts");
  c.numExpertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  return c;
}

PlainValue PhiMoEConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["vocab_size"] = vocabularySize;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  json["rms_norm_eps"] = rmsNormEps;
  if (ropeScaling) json["rope_scaling"] = ropeScaling->encode();
  json["num_local_experts"] = numLocalExperts;
  json["num_experts_per_tok"] = numExpertsPerToken;
  json["rope_theta"] = ropeTheta;
  return json;
}

namespace {

MoEDecoderLayout checkedLayout(const PhiMoEConfiguration& c) {
  MoEDecoderLayout layout;
  layout.family = "PhiMoEConfiguration";
  // This has to come before the division below: validateMoELayout runs only at the end, too late
  // to stop a division by zero.
  if (c.attentionHeads <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(layout.family + ": num_attention_heads must be positive");
  // There is no head width key in this family, so it is derived: a hidden size of 4096 with 32
  // heads gives 128.
  const std::int64_t head = c.hiddenSize / c.attentionHeads;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.kvHeads = c.kvHeads;
  layout.normEps = c.rmsNormEps;
  layout.layerNorms = true;
  layout.feedForwardKey = "block_sparse_moe";
  layout.attention.hiddenSize = c.hiddenSize;
  layout.attention.attentionHeads = c.attentionHeads;
  layout.attention.kvHeads = c.kvHeads;
  layout.attention.headDimensions = head;
  layout.attention.bias = true;
  // Only the factor arrays and magnitudes are read; "type" and "factor"
  // change nothing in this family.
  const RopeScalingWithFactorArrays scaling = c.ropeScaling.value_or(RopeScalingWithFactorArrays{});
  // Everything is captured by value because the returned layout outlives the local scaling and may
  // outlive the caller's configuration. A missing factor array becomes the single factor 1.
  layout.attention.makeRope = [head, c, scaling] {
    return std::make_shared<LMCommon::SuScaledRoPE>(
        head, c.ropeTheta, c.maxPositionEmbeddings, c.originalMaxPositionEmbeddings,
        scaling.shortFactor.value_or(std::vector<float>{1.0f}), scaling.longFactor.value_or(std::vector<float>{1.0f}),
        scaling.shortMScale, scaling.longMScale);
  };
  layout.sparse.hiddenSize = c.hiddenSize;
  // The experts take their width from intermediate_size; this family has no separate key for it.
  layout.sparse.expertSize = c.intermediateSize;
  layout.sparse.experts = c.numLocalExperts;
  layout.sparse.topK = c.numExpertsPerToken;
  layout.sparse.router = RouterForm::selectedSoftmaxPartitionOnly;
  layout.head = MoEDecoderLayout::Head::ownWithBias;
  validateMoELayout(layout, "num_local_experts");
  return layout;
}

}  // namespace

// The base is initialised before configuration_, so the layout must be made from the constructor
// argument and not from the member.
PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& configuration)
    : MoEDecoderModel(checkedLayout(configuration)), configuration_(configuration) {}

LMCommon::WeightMap PhiMoEModel::sanitize(LMCommon::WeightMap weights) const {
  // The pairs run from checkpoint name to module name. In a gated feed-forward, w1 and w3 have the
  // same shape, so swapping their targets would pass a shape check and still compute the wrong
  // result.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numLocalExperts,
                            "block_sparse_moe", {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
}

}  // namespace LMText
