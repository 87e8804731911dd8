#include <LMText/families/hybrid/Qwen3NextConfiguration.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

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
  c.mlpOnlyLayers = optional<std::vector<std::int64_t>>(json, "mlp_only_layers", readIntegerList)
                        .value_or(std::vector<std::int64_t>{});
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(c.ropeTheta);
  c.partialRotaryFactor = optional<float>(json, "partial_rotary_factor", readFloat).value_or(c.partialRotaryFactor);
  c.maxPositionEmbeddings =
      optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt).value_or(c.maxPositionEmbeddings);
  c.normTopkProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(false);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  c.headDim = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  c.fullAttentionInterval =
      optional<std::int64_t>(json, "full_attention_interval", decoding::readInt).value_or(c.fullAttentionInterval);
  return c;
}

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

void Qwen3NextConfiguration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "Qwen3NextConfiguration.rope_scaling");
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Qwen3NextConfiguration: " + what);
  };
  auto positive = [&](std::int64_t value, const char* key) {
    if (value <= 0) refuse(std::string(key) + " must be positive (got " + std::to_string(value) + ")");
  };
  positive(hiddenSize, "hidden_size");
  if (hiddenLayers < 0) refuse("num_hidden_layers must not be negative");
  if (vocabularySize < 1) refuse("vocab_size must be at least 1 (got " + std::to_string(vocabularySize) + ")");
  if (fullAttentionInterval < 1) refuse("full_attention_interval must be at least 1");
  if (!headDim && attentionHeads < 1) refuse("num_attention_heads is 0 and head_dim is absent");
  positive(attentionHeads, "num_attention_heads");
  positive(kvHeads, "num_key_value_heads");
  if (attentionHeads % kvHeads != 0) refuse("num_attention_heads must be a multiple of num_key_value_heads");
  positive(resolvedHeadDim(), "head_dim");
  positive(linearNumKeyHeads, "linear_num_key_heads");
  positive(linearNumValueHeads, "linear_num_value_heads");
  if (linearNumValueHeads % linearNumKeyHeads != 0)
    refuse("linear_num_value_heads (" + std::to_string(linearNumValueHeads) +
           ") must be a multiple of linear_num_key_heads (" + std::to_string(linearNumKeyHeads) + ")");
  positive(linearKeyHeadDim, "linear_key_head_dim");
  positive(linearValueHeadDim, "linear_value_head_dim");
  positive(linearConvKernelDim, "linear_conv_kernel_dim");
  bool anySparse = false, anyDense = false;
  for (std::int64_t i = 0; i < hiddenLayers; ++i) (isSparseLayer(i) ? anySparse : anyDense) = true;
  if (numExperts >= 1) {
    if (decoderSparseStep < 1) refuse("decoder_sparse_step must be at least 1 with experts");
    if (numExperts > 65536) refuse("num_experts is too large");
    if (numExpertsPerTok < 1 || numExpertsPerTok > numExperts)
      refuse("num_experts_per_tok must lie between 1 and num_experts");
  }
  if (anySparse) {
    positive(moeIntermediateSize, "moe_intermediate_size");
    positive(sharedExpertIntermediateSize, "shared_expert_intermediate_size");
  }
  if (anyDense) positive(intermediateSize, "intermediate_size");
  if (!std::isfinite(partialRotaryFactor) || partialRotaryFactor <= 0 || partialRotaryFactor > 1)
    refuse("partial_rotary_factor must lie in (0, 1]");
  // Every matrix the layers hold must have an element count that fits.
  const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 4;
  auto product = [](std::initializer_list<std::int64_t> factors) {
    double p = 1;
    for (std::int64_t f : factors) p *= static_cast<double>(f);
    return p;
  };
  const std::int64_t D = resolvedHeadDim();
  for (double size :
       {product({2, attentionHeads, D, hiddenSize}), product({vocabularySize, hiddenSize}),
        product({2, linearNumKeyHeads, linearKeyHeadDim, hiddenSize}),
        product({2, linearNumValueHeads, linearValueHeadDim, hiddenSize}),
        product({3, linearNumKeyHeads, linearKeyHeadDim, linearConvKernelDim}),
        product({3, intermediateSize, hiddenSize}), product({3, numExperts, moeIntermediateSize, hiddenSize}),
        product({3, sharedExpertIntermediateSize, hiddenSize}),
        product({linearNumValueHeads, linearValueHeadDim, linearKeyHeadDim})})
    if (size > limit) refuse("layer sizes overflow");
  if (D > std::numeric_limits<int>::max() || linearConvKernelDim > std::numeric_limits<int>::max())
    refuse("head_dim or linear_conv_kernel_dim is too large");
}

bool Qwen3NextConfiguration::isFullAttentionLayer(std::int64_t layer) const {
  return fullAttentionInterval > 0 && (layer + 1) % fullAttentionInterval == 0;
}

bool Qwen3NextConfiguration::isSparseLayer(std::int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  return numExperts >= 1 && decoderSparseStep >= 1 && (layer + 1) % decoderSparseStep == 0;
}

std::int64_t Qwen3NextConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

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
