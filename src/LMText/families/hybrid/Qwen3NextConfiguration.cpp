/*
 * Turns a JSON model description into typed settings and back, checks them, and decides for each
 * layer index which mixer and which feed-forward it gets. Decoding does not call validate; the
 * model constructor does that before it builds layers. layerSettings then translates the result
 * into the configuration type of the shared Qwen3.5 layers, while the layer rules here stay the
 * source for the choice of experts.
 */
#include <LMText/families/hybrid/Qwen3NextConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// Sizes that have no fallback go through the required readers, and the rest keep a default when
// their key is absent. A decoded object may still describe a model that cannot be built, so run
// validate before relying on its sizes.
Qwen3NextConfiguration Qwen3NextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3NextConfiguration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("qwen3_next");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.linearNumValueHeads = requiredInt(json, "linear_num_value_heads");
  c.linearNumKeyHeads = requiredInt(json, "linear_num_key_heads");
  c.linearKeyHeadDim = requiredInt(json, "linear_key_head_dim");
  c.linearValueHeadDim = requiredInt(json, "linear_value_head_dim");
  c.linearConvKernelDim = requiredInt(json, "linear_conv_kernel_dim");
  c.numExperts = requiredInt(json, "num_experts");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.decoderSparseStep = requiredInt(json, "decoder_sparse_step");
  c.sharedExpertIntermediateSize = requiredInt(json, "shared_expert_intermediate_size");
  // An absent list becomes an empty one, meaning no layer is exempt from the sparse-step rule.
  c.mlpOnlyLayers = optional<std::vector<std::int64_t>>(json, "mlp_only_layers", readIntegerList)
                        .value_or(std::vector<std::int64_t>{});
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  // Falling back to the member's own value keeps the default in one place, the field's
  // initializer; changing it there changes what decoding yields for an absent key.
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(c.ropeTheta);
  c.partialRotaryFactor = optional<float>(json, "partial_rotary_factor", readFloat).value_or(c.partialRotaryFactor);
  c.maxPositionEmbeddings =
      optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(c.maxPositionEmbeddings);
  c.normTopkProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(false);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  // Left unset when absent, rather than computed here, so that encode can omit it again and
  // resolvedHeadDim derives it on demand.
  c.headDim = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.fullAttentionInterval =
      optional<std::int64_t>(json, "full_attention_interval", decoding::readInt).value_or(c.fullAttentionInterval);
  return c;
}

// Writes defaulted fields explicitly, so the output can hold keys the decoded input lacked. A
// field added to decode needs its line here as well, or it is lost on a round trip.
PlainValue Qwen3NextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["linear_num_value_heads"] = linearNumValueHeads;
  json["linear_num_key_heads"] = linearNumKeyHeads;
  json["linear_key_head_dim"] = linearKeyHeadDim;
  json["linear_value_head_dim"] = linearValueHeadDim;
  json["linear_conv_kernel_dim"] = linearConvKernelDim;
  json["num_experts"] = numExperts;
  json["num_experts_per_tok"] = numExpertsPerTok;
  json["decoder_sparse_step"] = decoderSparseStep;
  json["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  // The array is created before the loop so that an empty list is still written as an array.
  json["mlp_only_layers"] = PlainValue::array();
  for (std::int64_t layer : mlpOnlyLayers) json["mlp_only_layers"].push_back(layer);
  json["moe_intermediate_size"] = moeIntermediateSize;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["partial_rotary_factor"] = partialRotaryFactor;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["norm_topk_prob"] = normTopkProb;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  json["attention_bias"] = attentionBias;
  if (headDim) json["head_dim"] = *headDim;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  json["full_attention_interval"] = fullAttentionInterval;
  return json;
}

// Checks stop at the first failure, since refuse throws. The order matters: the interval, head and
// sparse-step checks come before the derived settings are built and the layers are walked.
void Qwen3NextConfiguration::validate() const {
  const std::string family = "Qwen3NextConfiguration";
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  auto positive = [&](std::int64_t value, const char* key) {
    if (value <= 0) refuse(std::string(key) + " must be positive (got " + std::to_string(value) + ")");
  };
  if (fullAttentionInterval < 1) refuse("full_attention_interval must be at least 1");
  // An explicit head_dim makes the head count unnecessary for deriving the head size, so this
  // check applies only without one.
  if (!headDim && attentionHeads < 1) refuse("num_attention_heads is 0 and head_dim is absent");
  if (numExperts >= 1 && decoderSparseStep < 1) refuse("decoder_sparse_step must be at least 1 with experts");
  validateHybridLayerSizes(family, layerSettings());
  // Each layer holds either experts or the dense feed-forward, by the
  // sparse step and mlp_only_layers.
  bool anySparse = false, anyDense = false;
  // The conditional picks one of the two flags and sets it. Four layers with experts and a sparse
  // step of 2 make layers 1 and 3 sparse and layers 0 and 2 dense, so both groups of sizes are
  // then checked.
  for (std::int64_t i = 0; i < hiddenLayers; ++i) (isSparseLayer(i) ? anySparse : anyDense) = true;
  // Sizes of a feed-forward kind that no layer uses are not checked here, so a fully dense model
  // may leave its expert sizes at 0.
  if (anySparse) {
    positive(moeIntermediateSize, "moe_intermediate_size");
    positive(sharedExpertIntermediateSize, "shared_expert_intermediate_size");
  }
  if (anyDense) positive(intermediateSize, "intermediate_size");
}

// Counts layers from one, so an interval of 4 selects indices 3, 7 and 11, and an interval of 1
// selects every layer. The first test avoids a remainder by zero when this is asked of an
// unvalidated configuration.
bool Qwen3NextConfiguration::isFullAttentionLayer(std::int64_t layer) const {
  return fullAttentionInterval > 0 && (layer + 1) % fullAttentionInterval == 0;
}

// The exemption list wins over the step. With experts present, a step of 2 and layer 3 listed,
// layers 1 and 5 are sparse but 3 is dense. As above, the step is tested before it is used as a
// divisor.
bool Qwen3NextConfiguration::isSparseLayer(std::int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  return numExperts >= 1 && decoderSparseStep >= 1 && (layer + 1) % decoderSparseStep == 0;
}

// A hidden size of 2048 with 16 heads gives 128; a remainder is dropped. Zero heads give 0 instead
// of a division by zero.
std::int64_t Qwen3NextConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

// Copies field by field, so a new setting that the shared layers need must be added here too.
// mlpOnlyLayers is not passed on: Qwen3NextDecoderLayer asks isSparseLayer on this class and hands
// the answer to the shared layer as a flag.
Qwen35TextConfiguration Qwen3NextConfiguration::layerSettings() const {
  Qwen35TextConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.kvHeads = kvHeads;
  c.linearNumValueHeads = linearNumValueHeads;
  c.linearNumKeyHeads = linearNumKeyHeads;
  c.linearKeyHeadDim = linearKeyHeadDim;
  c.linearValueHeadDim = linearValueHeadDim;
  c.linearConvKernelDim = linearConvKernelDim;
  c.rmsNormEps = rmsNormEps;
  c.vocabularySize = vocabularySize;
  c.ropeTheta = ropeTheta;
  c.partialRotaryFactor = partialRotaryFactor;
  c.maxPositionEmbeddings = maxPositionEmbeddings;
  c.tieWordEmbeddings = tieWordEmbeddings;
  c.attentionBias = attentionBias;
  // The shared settings receive a concrete number even when head_dim was absent, so the derivation
  // happens only in resolvedHeadDim.
  c.headDim = resolvedHeadDim();
  c.ropeScaling = ropeScaling;
  c.fullAttentionInterval = fullAttentionInterval;
  c.numExperts = numExperts;
  c.numExpertsPerTok = numExpertsPerTok;
  c.decoderSparseStep = decoderSparseStep;
  c.sharedExpertIntermediateSize = sharedExpertIntermediateSize;
  c.moeIntermediateSize = moeIntermediateSize;
  c.normTopkProb = normTopkProb;
  return c;
}

}  // namespace LMText
