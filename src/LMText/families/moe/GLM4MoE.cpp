/*
 * Builds a routed decoder with optional partial rotation and optional query and key norms, and
 * adapts checkpoint weights to it. Decoding keeps the routed and shared expert counts optional,
 * and the presence of the routed count is what turns routing on. The model constructor has a free
 * function check the configuration and translate it into a layout, from which the base class
 * builds the layers. Weight clean-up uses the stored configuration to handle a tied head, stack
 * the experts and remove tensors that belong to no decoder layer.
 */
#include <LMText/families/moe/GLM4MoE.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GLM4MoEConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.nGroup = requiredInt(json, "n_group");
  c.headDim = requiredInt(json, "head_dim");
  c.topkGroup = requiredInt(json, "topk_group");
  // Both counts stay optional: an absent routed count means a purely dense model, which isMoELayer
  // detects by presence and not by value.
  c.nSharedExperts = optional<std::int64_t>(json, "n_shared_experts", decoding::readInt);
  c.nRoutedExperts = optional<std::int64_t>(json, "n_routed_experts", decoding::readInt);
  c.routedScalingFactor = requiredFloat(json, "routed_scaling_factor");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.firstKDenseReplace = requiredInt(json, "first_k_dense_replace");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  c.useQkNorm = requiredBoolean(json, "use_qk_norm");
  c.tieWordEmbeddings = requiredBoolean(json, "tie_word_embeddings");
  c.attentionBias = requiredBoolean(json, "attention_bias");
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  c.scoringFunc = optional<std::string>(json, "scoring_func", decoding::readString).value_or("sigmoid");
  // The default is the one method layoutOf accepts for a routed model, so a configuration without
  // the key passes that check.
  c.topkMethod = optional<std::string>(json, "topk_method", decoding::readString).value_or("noaux_tc");
  return c;
}

// "head_dim" is a required key, but a value below 1 means deriving it. The division rounds down:
// 4096 over 96 heads gives 42. With no heads the result is 0, which avoids dividing by zero before
// the sizes are checked.
std::int64_t GLM4MoEConfiguration::resolvedHeadDim() const {
  if (headDim >= 1) return headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// Tests that a count is present, not that it is positive: a present 0 still routes from
// first_k_dense_replace on, and judging the count is left to the routing validation.
bool GLM4MoEConfiguration::isMoELayer(std::int64_t layer) const {
  return nRoutedExperts.has_value() && layer >= firstKDenseReplace;
}

namespace {

const std::string glm4MoEFamily = "GLM4MoEConfiguration";

// Its result initialises the base class, so a refusal here comes before any module is created.
RoutedDecoderLayout layoutOf(const GLM4MoEConfiguration& c) {
  // Resolved once and used for the size check, the rotary width and the attention, so that the
  // three agree.
  const std::int64_t D = c.resolvedHeadDim();
  DecoderSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, D, c.vocabularySize}
      .validate(glm4MoEFamily);
  const std::int64_t rotary = partialRotaryDimensions(c.partialRotaryFactor, D, glm4MoEFamily, "partial_rotary_factor");
  bool routes = false;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) routes = routes || c.isMoELayer(i);

  RoutedExpertsLayout e;
  // A model without routed layers skips this block, and a wrong "topk_method" or expert width then
  // goes unnoticed because neither is used.
  if (routes) {
    if (c.topkMethod != "noaux_tc")
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          glm4MoEFamily + ": topk_method must be \"noaux_tc\", got \"" + c.topkMethod + "\"");
    if (c.moeIntermediateSize < 1)
      throw LMCommon::ModelFactoryError::invalidConfiguration(glm4MoEFamily +
                                                              ": moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "gate";
    e.routerWeightOnly = true;
    // The bias shares the "gate" prefix with the router, so both paths have to change together if
    // the checkpoint layout does.
    e.biasPath = "gate.e_score_correction_bias";
    // Any text other than "sigmoid" selects softmax.
    e.routing.scores = c.scoringFunc == "sigmoid" ? LMCommon::RouterScores::sigmoid : LMCommon::RouterScores::softmax;
    // Dereferencing is valid here because routes can be true just when the count is present.
    e.routing.experts = *c.nRoutedExperts;
    e.routing.topK = c.numExpertsPerTok;
    e.routing.groups = c.nGroup;
    e.routing.keptGroups = c.topkGroup;
    e.routing.renormalize = c.normTopkProb;
    e.routing.scale = c.routedScalingFactor;
    LMCommon::validateGroupLimitedRouting(e.routing, glm4MoEFamily);
    // An absent count and a count of 0 both leave the shared size at its default. Otherwise the
    // shared experts form one block: 2 of width 1408 give 2816.
    if (c.nSharedExperts && *c.nSharedExperts >= 1) e.sharedSize = c.moeIntermediateSize * *c.nSharedExperts;
  }

  // The common template; which layers get the experts is decided by the predicate passed to
  // routedLayers.
  RoutedLayerLayout dense;
  dense.hiddenSize = c.hiddenSize;
  dense.normEps = c.rmsNormEps;
  dense.denseSize = c.intermediateSize;
  // An alias into the template, so these settings must be written before routedLayers uses it.
  RoutedAttentionLayout& a = dense.attention;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  a.kvHeads = c.kvHeads;
  a.headDim = D;
  // "attention_bias" is applied to the query, key and value projections; the output projection
  // keeps the layout's default.
  a.queryKeyValueBias = c.attentionBias;
  a.norms = c.useQkNorm ? RoutedAttentionLayout::Norms::perHead : RoutedAttentionLayout::Norms::none;
  a.normEps = c.rmsNormEps;
  // Copies its four values, since the layout keeps the closure beyond the life of c. The position
  // limit is passed on to the rotary set-up together with the scaling settings.
  a.makeRope = [rotary, base = c.ropeTheta, scaling = c.ropeScaling, positions = c.maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(rotary), base, false, scaling, positions);
  };

  RoutedDecoderLayout layout;
  layout.family = glm4MoEFamily;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.normEps = c.rmsNormEps;
  // Uses the same test as the loop that set routes, so a layer is marked as routed just when e has
  // been filled and validated.
  layout.layers = routedLayers(dense, e, c.hiddenLayers, [&c](std::int64_t i) { return c.isMoELayer(i); });
  layout.tiedHead = c.tieWordEmbeddings;
  layout.kvHeads.assign(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads);
  return layout;
}

}  // namespace

// The layout comes from the parameter because configuration_ is initialised after the base class.
GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& configuration)
    : RoutedDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

LMCommon::WeightMap GLM4MoEModel::sanitize(LMCommon::WeightMap weights) const {
  const GLM4MoEConfiguration& c = configuration_;
  weights = LMCommon::filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  // The same presence test as in isMoELayer; without a count there is nothing to stack and no
  // number to pass.
  if (c.nRoutedExperts)
    weights = stackExpertWeights(std::move(weights), c.hiddenLayers, *c.nRoutedExperts, "mlp",
                                 {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  // The next-token-prediction layers after the last decoder layer (a plain
  // prefix test: with 46 layers "model.layers.46." and "model.layers.460."
  // both go).
  const std::string beyond = "model.layers." + std::to_string(c.hiddenLayers);
  // Erasing invalidates the iterator, so the loop continues from the one erase returns and
  // advances by itself otherwise. Searching backwards from position 0 can match just at the start
  // of the name.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind(beyond, 0) == 0 ? weights.erase(it) : std::next(it);
  return weights;
}

}  // namespace LMText
