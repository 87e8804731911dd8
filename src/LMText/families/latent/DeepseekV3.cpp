/*
 * Builds a latent-attention decoder with sigmoid-routed experts from a JSON object and rewrites
 * checkpoint tensors into the form that model loads. decode insists on most keys; layoutOf then
 * validates the sizes, derives the scale and rotary embedding and, if a layer is routed, describes
 * the experts. The constructor passes that layout to the base class and keeps the configuration
 * for sanitize, which multiplies out scaled weights, stacks the experts and removes surplus
 * entries, in that order.
 */
#include <LMText/families/latent/DeepseekV3.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/loading/BlockScaledWeights.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <charconv>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The keys are read in the order written, so with several missing the error names the first of
// them. The struct's defaults for required keys never survive a successful decode.
DeepseekV3Configuration DeepseekV3Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  DeepseekV3Configuration c;
  c.vocabSize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numKeyValueHeads = requiredInt(json, "num_key_value_heads");
  // Absence is allowed for the expert counts and groups: layoutOf reads a missing n_group,
  // topk_group or num_experts_per_tok as 1, and a missing n_shared_experts as no shared block.
  c.nSharedExperts = optional<std::int64_t>(json, "n_shared_experts", decoding::readInt);
  c.nRoutedExperts = optional<std::int64_t>(json, "n_routed_experts", decoding::readInt);
  c.routedScalingFactor = requiredFloat(json, "routed_scaling_factor");
  c.kvLoraRank = requiredInt(json, "kv_lora_rank");
  c.qLoraRank = requiredInt(json, "q_lora_rank");
  c.qkRopeHeadDim = requiredInt(json, "qk_rope_head_dim");
  c.vHeadDim = requiredInt(json, "v_head_dim");
  c.qkNopeHeadDim = requiredInt(json, "qk_nope_head_dim");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.nGroup = optional<std::int64_t>(json, "n_group", decoding::readInt);
  c.topkGroup = optional<std::int64_t>(json, "topk_group", decoding::readInt);
  c.numExpertsPerTok = optional<std::int64_t>(json, "num_experts_per_tok", decoding::readInt);
  c.moeLayerFreq = requiredInt(json, "moe_layer_freq");
  c.firstKDenseReplace = requiredInt(json, "first_k_dense_replace");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  c.attentionBias = requiredBoolean(json, "attention_bias");
  return c;
}

namespace {

const std::string deepseekV3Family = "DeepseekV3Configuration";

// In effect an upper limit, since SiLU does not fall below about -0.28: an input of 250 comes out
// as 100, while negative inputs pass through the clip unchanged.
arrays::Array clippedSiluOfExperts(const arrays::Array& z) {
  return arrays::clip(arrays::silu(z), arrays::Array(-100.0f), arrays::Array(100.0f));
}

LatentDecoderLayout layoutOf(const DeepseekV3Configuration& c) {
  LatentAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.numAttentionHeads;
  // Assigned without a test, so a q_lora_rank of 0 reaches the size check as a rank that is set,
  // not as a request for the full projection.
  a.queryRank = c.qLoraRank;
  a.latentRank = c.kvLoraRank;
  a.ropeDims = c.qkRopeHeadDim;
  a.positionFree = c.qkNopeHeadDim;
  a.valueDims = c.vHeadDim;
  a.latentNormEps = 1e-5f;
  a.bias = c.attentionBias;
  validateLatentSizes(deepseekV3Family, c.vocabSize, c.numHiddenLayers, a, c.intermediateSize);
  a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  a.rope = LMCommon::initializeRope(static_cast<int>(c.qkRopeHeadDim), c.ropeTheta, true, c.ropeScaling,
                                    c.maxPositionEmbeddings);

  const std::vector<bool> routes = latentRoutedLayers(deepseekV3Family, c.numHiddenLayers, c.nRoutedExperts.has_value(),
                                                      c.firstKDenseReplace, c.moeLayerFreq);
  RoutedExpertsLayout e;
  // Without a routed layer the expert keys are neither checked nor used, and e is handed on with
  // its defaults.
  if (std::find(routes.begin(), routes.end(), true) != routes.end()) {
    if (c.moeIntermediateSize < 1)
      throw LMCommon::ModelFactoryError::invalidConfiguration(deepseekV3Family +
                                                              ": moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "gate";
    e.routerWeightOnly = true;
    e.biasPath = "gate.e_score_correction_bias";
    e.activation = LMCommon::SwitchActivation(clippedSiluOfExperts);
    e.routing.scores = LMCommon::RouterScores::sigmoid;
    // Needs n_routed_experts to be present, which holds as long as latentRoutedLayers marks no
    // layer without it.
    e.routing.experts = *c.nRoutedExperts;
    e.routing.topK = c.numExpertsPerTok.value_or(1);
    e.routing.groups = c.nGroup.value_or(1);
    e.routing.keptGroups = c.topkGroup.value_or(1);
    e.routing.weights = LMCommon::RouterWeightSource::choice;
    // Renormalised and scaled only together, and only for more than one
    // expert: otherwise the bias-corrected values are the weights as they are.
    const bool renormalize = c.normTopkProb && e.routing.topK > 1;
    e.routing.renormalize = renormalize;
    e.routing.epsilon = 1e-20f;
    // With norm_topk_prob set, 8 experts per token and a factor of 2.5 the scale is 2.5; with 1
    // expert per token it is 1, whatever the configured factor.
    e.routing.scale = renormalize ? c.routedScalingFactor : 1.0f;
    LMCommon::validateGroupLimitedRouting(e.routing, deepseekV3Family);
    if (c.nSharedExperts && *c.nSharedExperts >= 1) e.sharedSize = c.moeIntermediateSize * *c.nSharedExperts;
  }

  return latentDecoderLayout(deepseekV3Family, c.vocabSize, c.hiddenSize, c.rmsNormEps, a, c.intermediateSize, routes,
                             e, c.numKeyValueHeads);
}

// "model.layers.<n>..." with a decimal n at or above `layers`; a third
// piece that is not a whole number keeps the entry.
bool beyondTheLayers(const std::string& name, std::int64_t layers) {
  const std::string prefix = "model.layers.";
  if (name.rfind(prefix, 0) != 0) return false;
  // A name that ends right after the number has no further dot; the piece is then the rest of the
  // name.
  const std::size_t start = prefix.size(), end = name.find('.', start);
  const std::string piece = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::int64_t n = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is compared as
  // well: "61" is accepted, "61x" is not. A number too large for 64 bits gives an error and the
  // entry is kept.
  const auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (piece.empty() || error != std::errc() || last != piece.data() + piece.size()) return false;
  // Layer indices start at 0, so with 61 layers the entries of layer 60 stay and those of layer 61
  // count as beyond.
  return n >= layers;
}

}  // namespace

DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& configuration)
    : LatentDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

LMCommon::WeightMap DeepseekV3Model::sanitize(LMCommon::WeightMap weights) const {
  const DeepseekV3Configuration& c = configuration_;
  // Comes before the stacking, so that each expert's tensor is multiplied out while it is still
  // separate and the stacks are made of plain weights.
  weights = LMCommon::dequantizeBlockScaledWeights(weights);
  if (c.nRoutedExperts)
    weights = stackExpertWeights(std::move(weights), c.numHiddenLayers, *c.nRoutedExperts, "mlp",
                                 {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  // erase returns the following iterator, so the loop advances by itself only past kept entries;
  // stepping from an erased one would be undefined.
  for (auto it = weights.begin(); it != weights.end();)
    it = beyondTheLayers(it->first, c.numHiddenLayers) ? weights.erase(it) : std::next(it);
  return dropAnyRotaryFrequencies(std::move(weights));
}

}  // namespace LMText
