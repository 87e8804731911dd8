/*
 * Builds a routed decoder whose attention uses one joined projection, from a configuration whose
 * keys are mostly required, and adapts checkpoint weights to it. Validation and translation into a
 * layout happen in one free function that runs before the base class creates any module. It fills
 * one dense layer as a template and one expert description, and a helper combines them into the
 * layer list. The same predicate decides whether expert settings are checked and which layers use
 * them, so the two cannot drift apart.
 */
#include <LMText/families/moe/BailingMoe.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

BailingMoeConfiguration BailingMoeConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  BailingMoeConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  // Stays empty when absent; no default is substituted.
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.numExperts = requiredInt(json, "num_experts");
  c.numSharedExperts = requiredInt(json, "num_shared_experts");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.numExpertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.firstKDenseReplace = requiredInt(json, "first_k_dense_replace");
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  c.useBias = requiredBoolean(json, "use_bias");
  c.useQKVBias = requiredBoolean(json, "use_qkv_bias");
  c.useQKNorm = requiredBoolean(json, "use_qk_norm");
  c.tieWordEmbeddings = requiredBoolean(json, "tie_word_embeddings");
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  c.moeRouterEnableExpertBias = requiredBoolean(json, "moe_router_enable_expert_bias");
  c.routedScalingFactor = requiredFloat(json, "routed_scaling_factor");
  c.scoreFunction = decoding::readString(decoding::requireMember(json, "score_function", {}), {"score_function"});
  c.nGroup = requiredInt(json, "n_group");
  c.topkGroup = requiredInt(json, "topk_group");
  // Left empty when absent, so that layoutOf can fall back to the width of the routed experts.
  c.moeSharedExpertIntermediateSize =
      optional<std::int64_t>(json, "moe_shared_expert_intermediate_size", decoding::readInt);
  return c;
}

// A count of 0 turns routing off for the whole model. Otherwise the index decides: with
// first_k_dense_replace = 1 and four layers, layer 0 is dense and layers 1 to 3 route.
bool BailingMoeConfiguration::isMoELayer(std::int64_t layer) const {
  return numExperts >= 1 && layer >= firstKDenseReplace;
}

namespace {

const std::string bailingFamily = "BailingMoeConfiguration";

// Throws before any module exists, as its result is the argument of the base class constructor.
// The sizes are checked first, then the rotary part, then the expert settings if some layer needs
// them.
RoutedDecoderLayout layoutOf(const BailingMoeConfiguration& c) {
  // The guard avoids a division by zero, so that a bad head count reaches the size check below.
  // The division rounds down: 2048 over 16 heads gives 128.
  const std::int64_t D = c.attentionHeads > 0 ? c.hiddenSize / c.attentionHeads : 0;
  DecoderSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, D, c.vocabularySize}
      .validate(bailingFamily);
  const std::int64_t rotary = partialRotaryDimensions(c.partialRotaryFactor, D, bailingFamily, "partial_rotary_factor");
  bool routes = false;
  // Stays false when num_experts is below 1 or first_k_dense_replace is at least the layer count;
  // the expert description then keeps its defaults and its settings go unchecked.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) routes = routes || c.isMoELayer(i);

  RoutedExpertsLayout e;
  if (routes) {
    if (c.moeIntermediateSize < 1)
      throw LMCommon::ModelFactoryError::invalidConfiguration(bailingFamily +
                                                              ": moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    // "use_bias" reaches the routed experts, the shared experts, the dense feed-forward and the
    // attention output; the joined projection follows "use_qkv_bias" instead.
    e.expertBias = c.useBias;
    e.routerPath = "gate.gate_proj";
    // The bias sits beside the router projection under the "gate" prefix; both paths have to match
    // the checkpoint's tensor names.
    e.biasPath = "gate.expert_bias";
    e.weightsInInputType = true;
    // Always a sigmoid and always the bias, whatever "score_function" and
    // "moe_router_enable_expert_bias" say; the weights are the choice values.
    e.routing.scores = LMCommon::RouterScores::sigmoid;
    e.routing.experts = c.numExperts;
    e.routing.topK = c.numExpertsPerToken;
    e.routing.groups = c.nGroup;
    e.routing.keptGroups = c.topkGroup;
    e.routing.weights = LMCommon::RouterWeightSource::choice;
    e.routing.renormalize = c.normTopkProb;
    e.routing.epsilon = 1e-20f;
    e.routing.scale = c.routedScalingFactor;
    // Must follow the assignments above, since it judges the finished routing description.
    LMCommon::validateGroupLimitedRouting(e.routing, bailingFamily, {.experts = "num_experts"});
    if (c.numSharedExperts >= 1) {
      // Two shared experts with a routed width of 1024 give 2048; if
      // "moe_shared_expert_intermediate_size" is 512, they give 1024.
      e.sharedSize = c.numSharedExperts * c.moeSharedExpertIntermediateSize.value_or(c.moeIntermediateSize);
      e.sharedBias = c.useBias;
    }
  }

  // The template for the whole stack. It carries no layer index, so anything that differs between
  // layers has to go through the predicate given to routedLayers.
  RoutedLayerLayout dense;
  dense.hiddenSize = c.hiddenSize;
  dense.normEps = c.rmsNormEps;
  dense.attentionKey = "attention";
  dense.denseSize = c.intermediateSize;
  dense.denseBias = c.useBias;
  // An alias into the template: the settings below must be complete before routedLayers reads it.
  RoutedAttentionLayout& a = dense.attention;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  a.kvHeads = c.kvHeads;
  a.headDim = D;
  a.joinedKey = "query_key_value";
  a.outputKey = "dense";
  a.queryKeyValueBias = c.useQKVBias;
  a.outputBias = c.useBias;
  // The two norm keys below are set in either case, though with Norms::none the layout asks for no
  // norms.
  a.norms = c.useQKNorm ? RoutedAttentionLayout::Norms::perHead : RoutedAttentionLayout::Norms::none;
  a.queryNormKey = "query_layernorm";
  a.keyNormKey = "key_layernorm";
  a.normEps = c.rmsNormEps;
  // Captures by value, because the closure is stored in the layout and can outlive the
  // configuration this function was given. The rotated width is the partial one computed above,
  // not the full head width.
  a.makeRope = [rotary, base = c.ropeTheta, scaling = c.ropeScaling] {
    return LMCommon::initializeRope(static_cast<int>(rotary), base, false, scaling, std::nullopt);
  };

  RoutedDecoderLayout layout;
  layout.family = bailingFamily;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.normEps = c.rmsNormEps;
  layout.embeddingKey = "word_embeddings";
  // The predicate refers to c, which lives for the duration of this call. It is the test that set
  // routes, so no layer is marked as routed while e is still unfilled.
  layout.layers = routedLayers(dense, e, c.hiddenLayers, [&c](std::int64_t i) { return c.isMoELayer(i); });
  layout.tiedHead = c.tieWordEmbeddings;
  // One entry per layer, equal throughout because the layers share a head count.
  layout.kvHeads.assign(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads);
  return layout;
}

}  // namespace

// Base classes are initialised before members, so the layout is made from the parameter;
// configuration_ is still unset at that point.
BailingMoeModel::BailingMoeModel(const BailingMoeConfiguration& configuration)
    : RoutedDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

// The tied head is dealt with first, so that it happens for dense models as well, which return
// before the stacking.
LMCommon::WeightMap BailingMoeModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // Checkpoints published one tensor per expert load like stacked ones.
  if (configuration_.numExperts < 1) return weights;
  // The pairs map each projection to itself: the names already agree and just the per-expert
  // tensors need joining. No expert key is given, in line with layoutOf, which leaves expertsKey
  // at its default.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                            {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
}

}  // namespace LMText
