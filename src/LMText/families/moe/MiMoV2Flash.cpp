/*
 * Turns a JSON configuration into a per-layer decoder layout and fits checkpoint weights to the
 * model built from it. decode fills the configuration and leaves range checks to the constructor,
 * which passes it through layoutOf before the base class is built. Two integer lists indexed by
 * layer choose the attention kind and the feed-forward kind. Both layoutOf and sanitize ask
 * layerHasSinks about a layer, so the sink parameters asked for and the sink weights kept follow
 * the same rule.
 */
#include <LMText/families/moe/MiMoV2Flash.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/loading/BlockScaledWeights.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

// The key serves twice: it finds the member and forms the path given to the list reader.
std::vector<std::int64_t> requiredIntegerList(const PlainValue& json, const std::string& key) {
  return readIntegerList(decoding::requireMember(json, key, {}), {key});
}

}  // namespace

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MiMoV2FlashConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.hybridLayerPattern = requiredIntegerList(json, "hybrid_layer_pattern");
  c.moeLayerFreq = requiredIntegerList(json, "moe_layer_freq");
  c.addSwaAttentionSinkBias = requiredBoolean(json, "add_swa_attention_sink_bias");
  c.addFullAttentionSinkBias = requiredBoolean(json, "add_full_attention_sink_bias");
  c.slidingWindowSize = requiredInt(json, "sliding_window_size");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  // These three stay empty when absent, so later code can tell a missing key from a number. A
  // model without mixture layers may leave out n_routed_experts, which layoutOf demands as soon as
  // one layer routes.
  c.nSharedExperts = optional<std::int64_t>(json, "n_shared_experts", decoding::readInt);
  c.nRoutedExperts = optional<std::int64_t>(json, "n_routed_experts", decoding::readInt);
  c.routedScalingFactor = optional<float>(json, "routed_scaling_factor", readFloat);
  c.topkMethod = requiredText(json, "topk_method");
  c.scoringFunc = requiredText(json, "scoring_func");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.nGroup = requiredInt(json, "n_group");
  c.topkGroup = requiredInt(json, "topk_group");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.layernormEpsilon = requiredFloat(json, "layernorm_epsilon");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.swaRopeTheta = requiredFloat(json, "swa_rope_theta");
  c.swaAttentionHeads = requiredInt(json, "swa_num_attention_heads");
  c.swaKvHeads = requiredInt(json, "swa_num_key_value_heads");
  c.headDim = requiredInt(json, "head_dim");
  c.vHeadDim = requiredInt(json, "v_head_dim");
  c.swaHeadDim = requiredInt(json, "swa_head_dim");
  c.swaVHeadDim = requiredInt(json, "swa_v_head_dim");
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  return c;
}

// The bounds tests run before the index, so a negative layer or one past the list answers false
// instead of reading outside the vector. An entry other than 1, say 2, also counts as full
// attention.
bool MiMoV2FlashConfiguration::isSlidingLayer(std::int64_t layer) const {
  return layer >= 0 && layer < static_cast<std::int64_t>(hybridLayerPattern.size()) &&
         hybridLayerPattern[static_cast<std::size_t>(layer)] == 1;
}

// Bounded in the same way as isSlidingLayer. With the list 0, 1, 1, layer 0 is dense, layers 1 and
// 2 route, and layer 3 answers false.
bool MiMoV2FlashConfiguration::isMoELayer(std::int64_t layer) const {
  return layer >= 0 && layer < static_cast<std::int64_t>(moeLayerFreq.size()) &&
         moeLayerFreq[static_cast<std::size_t>(layer)] == 1;
}

// An index outside the pattern falls to the full-attention switch, because isSlidingLayer answers
// false for it.
bool MiMoV2FlashConfiguration::layerHasSinks(std::int64_t layer) const {
  return isSlidingLayer(layer) ? addSwaAttentionSinkBias : addFullAttentionSinkBias;
}

namespace {

const std::string mimoFamily = "MiMoV2FlashConfiguration";

[[noreturn]] void refuseMiMo(const std::string& what) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(mimoFamily + ": " + what);
}

// Picks one of two parallel sets of keys for a layer and checks the picked set. layoutOf calls it
// per layer, so a bad swa_ value is refused only when some layer slides.
RoutedAttentionLayout attentionOf(const MiMoV2FlashConfiguration& c, bool sliding, bool sinks) {
  RoutedAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = sliding ? c.swaAttentionHeads : c.attentionHeads;
  a.kvHeads = sliding ? c.swaKvHeads : c.kvHeads;
  a.headDim = sliding ? c.swaHeadDim : c.headDim;
  a.valueHeadDim = sliding ? c.swaVHeadDim : c.vHeadDim;
  const std::string prefix = sliding ? "swa_" : "";
  // The sizes are validated before the rotary width is derived from the head width, and the label
  // says which set of keys failed. The value head width is not among these sizes, hence its own
  // test next.
  DecoderSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, a.heads, a.kvHeads, a.headDim, c.vocabularySize}
      .validate(mimoFamily + " (" + (sliding ? "sliding" : "full-attention") + " layers)");
  if (a.valueHeadDim < 1) refuseMiMo(prefix + "v_head_dim must be at least 1, got " + std::to_string(a.valueHeadDim));
  const std::int64_t rotary =
      partialRotaryDimensions(c.partialRotaryFactor, a.headDim, mimoFamily, "partial_rotary_factor");
  // The closure captures copies of the width and the base rather than the configuration reference,
  // so it can still be called after this function and its argument are gone.
  a.makeRope = [rotary, base = sliding ? c.swaRopeTheta : c.ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(rotary), false, base, 1.0f);
  };
  a.sinks = sinks;
  return a;
}

// Checks the configuration and builds the layout, throwing at the first fault. The list lengths
// are settled before any layer is described, so the predicates' out-of-range answer of false never
// stands in for a missing entry.
RoutedDecoderLayout layoutOf(const MiMoV2FlashConfiguration& c) {
  // A negative count has to stop here: converted to size_t further down, -1 would become an
  // enormous number of entries.
  if (c.hiddenLayers < 0) refuseMiMo("num_hidden_layers must not be negative");
  // A list longer than the layer count is accepted, and its surplus entries are ignored because
  // both loops stop at hiddenLayers.
  if (static_cast<std::int64_t>(c.hybridLayerPattern.size()) < c.hiddenLayers)
    refuseMiMo("hybrid_layer_pattern has " + std::to_string(c.hybridLayerPattern.size()) + " entries for " +
               std::to_string(c.hiddenLayers) + " layers");
  if (static_cast<std::int64_t>(c.moeLayerFreq.size()) < c.hiddenLayers)
    refuseMiMo("moe_layer_freq has " + std::to_string(c.moeLayerFreq.size()) + " entries for " +
               std::to_string(c.hiddenLayers) + " layers");
  // This first pass learns which features are in use, so that keys for unused ones are not judged.
  // A hybrid pattern of 0, 0 for two layers accepts a sliding window of 0, while 0, 1 refuses it.
  bool routes = false, slides = false;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    routes = routes || c.isMoELayer(i);
    slides = slides || c.isSlidingLayer(i);
  }
  if (slides && c.slidingWindowSize < 1)
    refuseMiMo("sliding_window_size must be positive, got " + std::to_string(c.slidingWindowSize));

  // One description serves all routing layers and is copied into them below. If no layer routes,
  // it keeps its defaults and is not copied.
  RoutedExpertsLayout e;
  if (routes) {
    if (!c.nRoutedExperts)
      refuseMiMo(
          "MiMoV2FlashMoEGate requires nRoutedExperts. (n_routed_experts is missing while a layer is a "
          "mixture-of-experts layer)");
    if (c.topkMethod != "noaux_tc") refuseMiMo("topk_method must be \"noaux_tc\", got \"" + c.topkMethod + "\"");
    if (c.moeIntermediateSize < 1) refuseMiMo("moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "gate";
    e.routerWeightOnly = true;
    e.biasPath = "gate.e_score_correction_bias";
    e.routing.scores = LMCommon::RouterScores::sigmoid;
    e.routing.experts = *c.nRoutedExperts;
    e.routing.topK = c.numExpertsPerTok;
    e.routing.groups = c.nGroup;
    e.routing.keptGroups = c.topkGroup;
    e.routing.renormalize = c.normTopkProb;
    e.routing.epsilon = 1e-20f;
    e.routing.scale = c.routedScalingFactor.value_or(1.0f);
    // Runs once the experts, top-k and group fields are filled in, since it judges them together.
    LMCommon::validateGroupLimitedRouting(e.routing, mimoFamily);
    if (c.nSharedExperts) {
      if (*c.nSharedExperts < 0) refuseMiMo("n_shared_experts must not be negative");
      // Shared experts are folded into a single width: a moe_intermediate_size of 1000 with 2
      // shared experts gives 2000. An absent count leaves the default size.
      e.sharedSize = c.moeIntermediateSize * *c.nSharedExperts;
    }
  }

  RoutedDecoderLayout layout;
  layout.family = mimoFamily;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.normEps = c.layernormEpsilon;
  layout.slidingWindow = c.slidingWindowSize;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    RoutedLayerLayout layer;
    layer.hiddenSize = c.hiddenSize;
    layer.normEps = c.layernormEpsilon;
    layer.attention = attentionOf(c, c.isSlidingLayer(i), c.layerHasSinks(i));
    layer.denseSize = c.intermediateSize;
    // Layers that do not route keep experts at its default. The dense width is set for both kinds.
    if (c.isMoELayer(i)) layer.experts = e;
    layout.layers.push_back(layer);
    // Pushed in step with the layers, so index i means the same layer in both lists.
    layout.sliding.push_back(c.isSlidingLayer(i));
  }
  layout.kvHeads.assign(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads);
  return layout;
}

}  // namespace

// The layout is computed from the argument, not from configuration_, because the base class is
// built before the member exists. A refused configuration throws here and leaves no model behind.
MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration)
    : RoutedDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

// Dequantising comes first, so that stacking joins plain tensors rather than scaled ones.
LMCommon::WeightMap MiMoV2FlashModel::sanitize(LMCommon::WeightMap weights) const {
  const MiMoV2FlashConfiguration& c = configuration_;
  weights = LMCommon::dequantizeBlockScaledWeights(weights);
  // The expert count can be empty only when no layer routes, since layoutOf refuses the other
  // case. The fallback of 1 then merely supplies a number.
  weights = stackExpertWeights(std::move(weights), c.hiddenLayers, c.nRoutedExperts.value_or(1), "mlp",
                               {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  // Searching from position 0 makes this a prefix test, so a name holding "model.mtp" further
  // along stays. erase returns the next iterator, which replaces the increment; advancing an
  // erased iterator would be invalid.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("model.mtp", 0) == 0 ? weights.erase(it) : std::next(it);
  // A layer whose sink switch is off never reads its sink logits: it holds
  // no such parameter, and a checkpoint may carry them or not. A layer that
  // reads them must find them (the loader's missing-key error otherwise).
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
    if (!c.layerHasSinks(i)) weights.erase("model.layers." + std::to_string(i) + ".self_attn.attention_sink_bias");
  return weights;
}

}  // namespace LMText
