/*
 * Builds a decoder whose layers are all alike from a JSON configuration, and reshapes checkpoint
 * weights to match. The constructor sends the configuration through layoutOf, which resolves the
 * head width, checks the sizes, and repeats one layer description for the whole stack. sanitize
 * later relies on the stored copy for the layer count, the expert count and the tied-head switch.
 */
#include <LMText/families/moe/MiniMax.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/loading/BlockScaledWeights.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

MiniMaxConfiguration MiniMaxConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MiniMaxConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.numLocalExperts = requiredInt(json, "num_local_experts");
  c.sharedIntermediateSize = requiredInt(json, "shared_intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.rotaryDim = requiredInt(json, "rotary_dim");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.tieWordEmbeddings = readBool(decoding::requireMember(json, "tie_word_embeddings", {}), {"tie_word_embeddings"});
  c.scoringFunc = decoding::readString(decoding::requireMember(json, "scoring_func", {}), {"scoring_func"});
  c.headDim = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.useQkNorm = readBool(decoding::requireMember(json, "use_qk_norm", {}), {"use_qk_norm"});
  return c;
}

// An explicit head_dim wins and is returned as given. Otherwise the division drops any remainder:
// 3072 over 48 heads gives 64, and 100 over 3 gives 33. A head count of zero or less yields 0, so
// nothing divides by zero before layoutOf checks the sizes.
std::int64_t MiniMaxConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

namespace {

const std::string miniMaxFamily = "MiniMaxConfiguration";

RoutedDecoderLayout layoutOf(const MiniMaxConfiguration& c) {
  const std::int64_t D = c.resolvedHeadDim();
  DecoderSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, D, c.vocabularySize}
      .validate(miniMaxFamily);
  // The rotary width is measured against the resolved head width, so this follows the check of
  // that width.
  validateRotaryDimensions(miniMaxFamily, c.rotaryDim, D);

  // This one description, attention and experts included, is completed first and then copied for
  // the layers; a change to it reaches the whole stack.
  RoutedLayerLayout layer;
  layer.hiddenSize = c.hiddenSize;
  layer.normEps = c.rmsNormEps;
  layer.feedForwardKey = "block_sparse_moe";
  RoutedAttentionLayout& a = layer.attention;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  a.kvHeads = c.kvHeads;
  a.headDim = D;
  a.norms = c.useQkNorm ? RoutedAttentionLayout::Norms::fullWidth : RoutedAttentionLayout::Norms::none;
  a.normEps = c.rmsNormEps;
  // Width and base are captured by value, so the closure does not depend on the configuration
  // reference after this function returns.
  a.makeRope = [dims = c.rotaryDim, base = c.ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(dims), false, base, 1.0f);
  };
  RoutedExpertsLayout e;
  e.hiddenSize = c.hiddenSize;
  e.expertSize = c.intermediateSize;
  e.routerPath = "gate";
  e.biasPath = "e_score_correction_bias";
  e.routeInFloat32 = true;
  e.weightsInInputType = true;
  e.routing.scores = LMCommon::RouterScores::sigmoid;
  e.routing.experts = c.numLocalExperts;
  e.routing.topK = c.numExpertsPerTok;
  // Normalising is fixed for this family rather than read from a key.
  e.routing.renormalize = true;
  e.routing.renormalizeSingle = true;
  e.routing.epsilon = 1e-20f;
  LMCommon::validateGroupLimitedRouting(e.routing, miniMaxFamily, {.experts = "num_local_experts"});
  layer.experts = e;

  RoutedDecoderLayout layout;
  layout.family = miniMaxFamily;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.normEps = c.rmsNormEps;
  // The layer count went through the size check above before this conversion to size_t, which
  // would turn a negative number into a huge one.
  layout.layers.assign(static_cast<std::size_t>(c.hiddenLayers), layer);
  layout.tiedHead = c.tieWordEmbeddings;
  layout.kvHeads.assign(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads);
  return layout;
}

}  // namespace

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& configuration)
    : RoutedDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

// A tied head is filtered out first, so no work goes into dequantising it, and stacking comes last
// so that it joins plain tensors.
LMCommon::WeightMap MiniMaxModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  weights = LMCommon::dequantizeBlockScaledWeights(weights);
  // The pairs do not follow the usual gate, up, down order: w2 is the projection back down and w3
  // the one up. Swapping them would put tensors of transposed shape under the wrong names.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numLocalExperts,
                            "block_sparse_moe", {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
}

}  // namespace LMText
