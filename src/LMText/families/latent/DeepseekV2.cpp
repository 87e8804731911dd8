/*
 * Turns a JSON object of settings into the layout of a latent-attention decoder and adapts
 * checkpoint tensors to that model. decode lays the keys it finds over the struct's defaults. The
 * constructor sends the result through layoutOf, which checks sizes, derives the attention scale
 * and rotary embedding, marks the routed layers and describes their expert block, and the base
 * class is built from that layout. The configuration is also kept as a member, because sanitize
 * needs its layer and expert counts.
 */
#include <LMText/families/latent/DeepseekV2.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

DeepseekV2Configuration DeepseekV2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  DeepseekV2Configuration c;
  // Falls back to the value already in the field, so an absent key keeps the struct's default:
  // without "hidden_size" the field stays 4096.
  auto integer = [&](const char* key, std::int64_t& field) {
    field = optional<std::int64_t>(json, key, decoding::readInt).value_or(field);
  };
  auto number = [&](const char* key, float& field) { field = optional<float>(json, key, readFloat).value_or(field); };
  integer("vocab_size", c.vocabSize);
  integer("hidden_size", c.hiddenSize);
  integer("intermediate_size", c.intermediateSize);
  integer("moe_intermediate_size", c.moeIntermediateSize);
  integer("num_hidden_layers", c.numHiddenLayers);
  integer("num_attention_heads", c.numAttentionHeads);
  integer("num_key_value_heads", c.numKeyValueHeads);
  // These two stay optional instead of getting a number, since presence itself matters: that of
  // n_routed_experts is passed to the layer routing and decides whether sanitize stacks expert
  // tensors.
  c.nSharedExperts = optional<std::int64_t>(json, "n_shared_experts", decoding::readInt);
  c.nRoutedExperts = optional<std::int64_t>(json, "n_routed_experts", decoding::readInt);
  number("routed_scaling_factor", c.routedScalingFactor);
  integer("kv_lora_rank", c.kvLoraRank);
  c.qLoraRank = optional<std::int64_t>(json, "q_lora_rank", decoding::readInt);
  integer("qk_rope_head_dim", c.qkRopeHeadDim);
  integer("v_head_dim", c.vHeadDim);
  integer("qk_nope_head_dim", c.qkNopeHeadDim);
  c.topkMethod = optional<std::string>(json, "topk_method", decoding::readString).value_or(c.topkMethod);
  c.nGroup = optional<std::int64_t>(json, "n_group", decoding::readInt);
  c.topkGroup = optional<std::int64_t>(json, "topk_group", decoding::readInt);
  c.numExpertsPerTok = optional<std::int64_t>(json, "num_experts_per_tok", decoding::readInt);
  integer("moe_layer_freq", c.moeLayerFreq);
  integer("first_k_dense_replace", c.firstKDenseReplace);
  integer("max_position_embeddings", c.maxPositionEmbeddings);
  number("rms_norm_eps", c.rmsNormEps);
  number("rope_theta", c.ropeTheta);
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  c.attentionBias = optional<bool>(json, "attention_bias", readBool).value_or(false);
  return c;
}

namespace {

const std::string deepseekV2Family = "DeepseekV2Configuration";

LatentDecoderLayout layoutOf(const DeepseekV2Configuration& c) {
  LatentAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.numAttentionHeads;
  // Absent, 0 or negative: the full query projection.
  if (c.qLoraRank && *c.qLoraRank >= 1) a.queryRank = c.qLoraRank;
  a.latentRank = c.kvLoraRank;
  a.ropeDims = c.qkRopeHeadDim;
  a.positionFree = c.qkNopeHeadDim;
  a.valueDims = c.vHeadDim;
  a.latentNormEps = 1e-6f;
  a.bias = c.attentionBias;
  // Runs before the scale and the rotary embedding are derived, so bad sizes are reported under
  // their configuration keys first. At this point a.scale and a.rope are still unset.
  validateLatentSizes(deepseekV2Family, c.vocabSize, c.numHiddenLayers, a, c.intermediateSize);
  // The width is that of a whole query head, position-free plus rotated part: 128 + 64 = 192 with
  // the defaults.
  a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  a.rope = LMCommon::initializeRope(static_cast<int>(c.qkRopeHeadDim), c.ropeTheta, true, c.ropeScaling,
                                    c.maxPositionEmbeddings);

  const std::vector<bool> routes = latentRoutedLayers(deepseekV2Family, c.numHiddenLayers, c.nRoutedExperts.has_value(),
                                                      c.firstKDenseReplace, c.moeLayerFreq);
  RoutedExpertsLayout e;
  // The expert settings are checked and filled in when at least one layer is routed. A purely
  // dense model may therefore carry an unusable moe_intermediate_size, and e keeps its defaults.
  if (std::find(routes.begin(), routes.end(), true) != routes.end()) {
    if (c.moeIntermediateSize < 1)
      throw LMCommon::ModelFactoryError::invalidConfiguration(deepseekV2Family +
                                                              ": moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "gate";
    e.routerWeightOnly = true;
    e.biasPath.clear();
    e.routing.scores = LMCommon::RouterScores::softmax;
    // The dereference relies on latentRoutedLayers marking no layer when it is told that
    // n_routed_experts is absent.
    e.routing.experts = *c.nRoutedExperts;
    e.routing.topK = c.numExpertsPerTok.value_or(1);
    // The group limit only for "group_limited_greedy"; any other method
    // picks the top k over all experts.
    if (c.topkMethod == "group_limited_greedy") {
      e.routing.groups = c.nGroup.value_or(1);
      e.routing.keptGroups = c.topkGroup.value_or(1);
    }
    e.routing.groupScore = LMCommon::RouterGroupScore::largest;
    e.routing.weights = LMCommon::RouterWeightSource::choice;
    e.routing.scale = c.routedScalingFactor;
    LMCommon::validateGroupLimitedRouting(e.routing, deepseekV2Family);
    // The shared experts form one block of their combined width: two of size 1407 give 2814. An
    // absent, zero or negative count leaves sharedSize untouched.
    if (c.nSharedExperts && *c.nSharedExperts >= 1) e.sharedSize = c.moeIntermediateSize * *c.nSharedExperts;
  }

  return latentDecoderLayout(deepseekV2Family, c.vocabSize, c.hiddenSize, c.rmsNormEps, a, c.intermediateSize, routes,
                             e, c.numKeyValueHeads);
}

}  // namespace

// The base class is initialised before configuration_, so the layout has to come from the
// constructor's argument and not from the member.
DeepseekV2Model::DeepseekV2Model(const DeepseekV2Configuration& configuration)
    : LatentDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

LMCommon::WeightMap DeepseekV2Model::sanitize(LMCommon::WeightMap weights) const {
  const DeepseekV2Configuration& c = configuration_;
  if (c.nRoutedExperts)
    weights = stackExpertWeights(std::move(weights), c.numHiddenLayers, *c.nRoutedExperts, "mlp",
                                 {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  return dropAnyRotaryFrequencies(std::move(weights));
}

}  // namespace LMText
