/*
 * Reads a configuration whose layers may mix sparse expert blocks with dense feed-forwards, and
 * turns it into the layout that the shared decoder is built from. Decoding fills the common
 * decoder fields first and then the expert fields. The constructor derives the layout, including
 * the rotary scale and the sparse-or-dense choice for each layer, and checks it before the base
 * class builds anything. Weight loading then reuses the stored configuration to drop a tied head
 * and stack the expert tensors.
 */
#include <LMText/families/moe/Qwen3MoE.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <algorithm>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

// A missing key or a value that is not an array throws, while an empty array gives an empty list.
// The index is part of the error path, so a bad third element is reported under the key followed
// by "2".
std::vector<std::int64_t> readIntList(const PlainValue& json, const std::string& key) {
  const PlainValue& value = decoding::requireMember(json, key, {});
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch({key}, "Array");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(decoding::readInt(value[i], {key, std::to_string(i)}));
  return out;
}

}  // namespace

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3MoEConfiguration c;
  // Unlike the expert counts below, this key may be missing and then falls back to the default
  // name.
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or("qwen3_moe");
  c.readDecoderFields(json, {.required = DecoderKey::kvHeads | DecoderKey::headDimensions,
                             .unread = DecoderKey::ropeTraditional | DecoderKey::biases});
  c.numExperts = requiredInt(json, "num_experts");
  c.numExpertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.decoderSparseStep = requiredInt(json, "decoder_sparse_step");
  c.mlpOnlyLayers = readIntList(json, "mlp_only_layers");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.normTopkProb = optional<bool>(json, "norm_topk_prob", readBool).value_or(false);
  return c;
}

// Decoding does not run this check, so a configuration can decode without error and still be
// rejected here.
void Qwen3MoEConfiguration::validate() const {
  LMCommon::validateRoPEConfiguration(ropeScaling, "Qwen3MoEConfiguration.rope_scaling");
}

// Layers count from 0 but the step counts from 1: with a step of 2, layers 1, 3 and 5 are sparse,
// and listing 3 in mlpOnlyLayers makes that one dense again. The first test also keeps a step of 0
// away from the modulo.
bool Qwen3MoEConfiguration::isSparseLayer(std::int64_t layer) const {
  if (numExperts <= 0 || decoderSparseStep <= 0) return false;
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  return (layer + 1) % decoderSparseStep == 0;
}

// A linear factor of 4 gives 0.25, which squeezes positions. Absent or empty scaling, another type
// or a missing factor gives 1, so only a factor that is present but not numeric throws.
float Qwen3MoEConfiguration::ropeScale() const {
  if (!ropeScaling || ropeScaling->empty()) return 1.0f;
  const auto type = ropeScaling->find("type");
  const auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || !type->second.stringValue() || *type->second.stringValue() != "linear" ||
      factor == ropeScaling->end())
    return 1.0f;
  const std::optional<float> value = factor->second.asFloat();
  if (!value) throw LMCommon::ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  return 1.0f / *value;
}

namespace {

MoEDecoderLayout layoutOf(const Qwen3MoEConfiguration& c) {
  MoEDecoderLayout layout;
  layout.family = "Qwen3MoEConfiguration";
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.kvHeads = c.kvHeads;
  layout.normEps = c.rmsNormEps;
  layout.attention.hiddenSize = c.hiddenSize;
  layout.attention.attentionHeads = c.attentionHeads;
  layout.attention.kvHeads = c.kvHeads;
  layout.attention.headDimensions = c.resolvedHeadDimensions();
  layout.attention.norms = MoEAttentionLayout::Norms::perHead;
  layout.attention.normEps = c.rmsNormEps;
  // The scale is computed at capture time, so a bad factor throws while the layout is being made
  // and not later when a layer asks for its rotary module.
  layout.attention.makeRope = [head = c.resolvedHeadDimensions(), base = c.ropeTheta, scale = c.ropeScale()] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), false, base, scale);
  };
  layout.sparse.hiddenSize = c.hiddenSize;
  layout.sparse.expertSize = c.moeIntermediateSize;
  layout.sparse.experts = c.numExperts;
  layout.sparse.topK = c.numExpertsPerToken;
  layout.sparse.router = RouterForm::logitsRankedProbabilities;
  layout.sparse.normalizeTopK = c.normTopkProb;
  layout.denseIntermediateSize = c.intermediateSize;
  // Captures a copy of the whole configuration, since the predicate travels with the layout and
  // may be called after c is gone.
  layout.isSparse = [c](std::int64_t i) { return c.isSparseLayer(i); };
  layout.head = c.tieWordEmbeddings ? MoEDecoderLayout::Head::tied : MoEDecoderLayout::Head::own;
  return layout;
}

MoEDecoderLayout checkedLayout(const Qwen3MoEConfiguration& c) {
  MoEDecoderLayout layout = layoutOf(c);
  // Without this check isSparseLayer would answer false for every layer, and a configuration that
  // asks for experts would quietly become a dense model. With no experts the step does not matter,
  // so it is not tested.
  if (c.numExperts > 0 && c.decoderSparseStep <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(layout.family + ": decoder_sparse_step must be positive");
  validateMoELayout(layout, "num_experts");
  return layout;
}

}  // namespace

Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& configuration)
    : MoEDecoderModel(checkedLayout(configuration)), configuration_(configuration) {}

LMCommon::WeightMap Qwen3MoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // The names already match the modules, so each maps to itself and only the stacking takes
  // effect.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                            {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}});
}

std::optional<LMCommon::ReasoningConfig> Qwen3MoEModel::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::qwen3();
}

}  // namespace LMText
