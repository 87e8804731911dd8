/*
 * Builds a latent-attention decoder that caches the compressed latent, and reshapes checkpoints to
 * suit it. The path runs from decode through layoutOf, which validates the settings and describes
 * attention and experts, into the base class; the configuration is kept for sanitize. There the
 * experts are stacked, each layer's joint key and value projection is split into the two maps this
 * attention form uses, surplus prediction layers are dropped and a tied head is filled in.
 * newCache turns away two cache schemes and leaves the rest to the base class. Invalid settings
 * and unusable projection tensors are both reported as invalid configuration.
 */
#include <LMText/families/latent/GLM4MoELite.hpp>

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <stdexcept>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The message newCache throws when one of the two refused schemes is requested.
const char* const glm4MoELiteCacheKinds =
    "GLM4 MoE Lite caches its compressed latent in full precision or quantised in affine groups (kv_bits); "
    "the TurboQuant and variance-normalised cache schemes are not available for this model";

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GLM4MoELiteConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.nSharedExperts = optional<std::int64_t>(json, "n_shared_experts", decoding::readInt);
  c.nRoutedExperts = optional<std::int64_t>(json, "n_routed_experts", decoding::readInt);
  c.routedScalingFactor = requiredFloat(json, "routed_scaling_factor");
  c.kvLoraRank = requiredInt(json, "kv_lora_rank");
  c.qLoraRank = optional<std::int64_t>(json, "q_lora_rank", decoding::readInt);
  c.qkRopeHeadDim = requiredInt(json, "qk_rope_head_dim");
  c.qkNopeHeadDim = requiredInt(json, "qk_nope_head_dim");
  c.vHeadDim = requiredInt(json, "v_head_dim");
  // Any text is accepted here. layoutOf refuses methods other than this default, and does so when
  // a layer is routed, so a dense model may name another one.
  c.topkMethod = optional<std::string>(json, "topk_method", decoding::readString).value_or("noaux_tc");
  c.scoringFunc = optional<std::string>(json, "scoring_func", decoding::readString).value_or("sigmoid");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.nGroup = requiredInt(json, "n_group");
  c.topkGroup = requiredInt(json, "topk_group");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.moeLayerFreq = optional<std::int64_t>(json, "moe_layer_freq", decoding::readInt).value_or(1);
  c.firstKDenseReplace = requiredInt(json, "first_k_dense_replace");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(true);
  c.attentionBias = requiredBoolean(json, "attention_bias");
  c.attentionDropout = optional<float>(json, "attention_dropout", readFloat).value_or(0.0f);
  c.partialRotaryFactor = requiredFloat(json, "partial_rotary_factor");
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(false);
  // The default of 1 has an effect in sanitize: without the key, the layer directly after the last
  // real one is still removed from the checkpoint.
  c.numNextnPredictLayers = optional<std::int64_t>(json, "num_nextn_predict_layers", decoding::readInt).value_or(1);
  return c;
}

namespace {

const std::string glm4MoELiteFamily = "GLM4MoELiteConfiguration";

// Marked noreturn so that callers can go on after a failed test without a return of their own, as
// takeQuantizedPart does before it uses the iterator.
[[noreturn]] void refuseGLM4MoELite(const std::string& what) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(glm4MoELiteFamily + ": " + what);
}

LatentDecoderLayout layoutOf(const GLM4MoELiteConfiguration& c) {
  LatentAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  // Handed on as read: an absent key leaves the rank unset, while a 0 goes to the size check as a
  // set rank.
  a.queryRank = c.qLoraRank;
  a.latentRank = c.kvLoraRank;
  a.ropeDims = c.qkRopeHeadDim;
  a.positionFree = c.qkNopeHeadDim;
  a.valueDims = c.vHeadDim;
  a.latentNormEps = c.rmsNormEps;
  a.bias = c.attentionBias;
  // Belongs together with the split in sanitize: the attention is built for embed_q and
  // unembed_out, which are made there from kv_b_proj.
  a.absorbed = true;
  validateLatentSizes(glm4MoELiteFamily, c.vocabularySize, c.hiddenLayers, a, c.intermediateSize);
  // Takes the scaling table as configured. The renaming below works on a copy that reaches the
  // rotary embedding alone, so the scale still sees the original type name.
  a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  // "deepseek_yarn" is handed on as "yarn".
  std::optional<LMCommon::RoPEScalingConfig> scaling = c.ropeScaling;
  if (scaling && !scaling->empty()) {
    // "type" wins over "rope_type", which is consulted when the former is missing. The new name is
    // written under "type" in either case, so a table with just "rope_type" ends up with both
    // keys.
    auto type = scaling->find("type");
    if (type == scaling->end()) type = scaling->find("rope_type");
    // stringValue() is tested before it is dereferenced, because a table entry can also hold a
    // number.
    if (type != scaling->end() && type->second.stringValue() && *type->second.stringValue() == "deepseek_yarn")
      scaling->insert_or_assign("type", LMCommon::StringOrNumber::string("yarn"));
  }
  a.rope = LMCommon::initializeRope(static_cast<int>(c.qkRopeHeadDim), c.ropeTheta, c.ropeTraditional, scaling,
                                    c.maxPositionEmbeddings);

  const std::vector<bool> routes = latentRoutedLayers(glm4MoELiteFamily, c.hiddenLayers, c.nRoutedExperts.has_value(),
                                                      c.firstKDenseReplace, c.moeLayerFreq);
  RoutedExpertsLayout e;
  if (std::find(routes.begin(), routes.end(), true) != routes.end()) {
    // Checked inside the routed branch, ahead of the expert sizes, so an unsupported method is the
    // first thing reported for a routed model.
    if (c.topkMethod != "noaux_tc") refuseGLM4MoELite("topk_method must be \"noaux_tc\", got \"" + c.topkMethod + "\"");
    if (c.moeIntermediateSize < 1) refuseGLM4MoELite("moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "gate";
    e.routerWeightOnly = true;
    e.biasPath = "gate.e_score_correction_bias";
    // Always sigmoid, whatever "scoring_func" says.
    e.routing.scores = LMCommon::RouterScores::sigmoid;
    // Relies on latentRoutedLayers marking no layer when n_routed_experts is absent.
    e.routing.experts = *c.nRoutedExperts;
    e.routing.topK = c.numExpertsPerTok;
    e.routing.groups = c.nGroup;
    e.routing.keptGroups = c.topkGroup;
    e.routing.renormalize = c.normTopkProb;
    // Set independently of norm_topk_prob, so the factor is passed on even when the weights are
    // not renormalised.
    e.routing.scale = c.routedScalingFactor;
    LMCommon::validateGroupLimitedRouting(e.routing, glm4MoELiteFamily);
    if (c.nSharedExperts && *c.nSharedExperts >= 1) e.sharedSize = c.moeIntermediateSize * *c.nSharedExperts;
  }

  return latentDecoderLayout(glm4MoELiteFamily, c.vocabularySize, c.hiddenSize, c.rmsNormEps, a, c.intermediateSize,
                             routes, e, c.kvHeads);
}

// Moves the tensor out and erases its entry, so the joint projection does not remain in the map
// beside the maps made from it. A missing key is refused, and the message names the layer by
// cutting the key at its last dot.
arrays::Array takeQuantizedPart(LMCommon::WeightMap& weights, const std::string& key) {
  const auto found = weights.find(key);
  if (found == weights.end()) refuseGLM4MoELite("the quantised " + key.substr(0, key.rfind('.')) + " has no " + key);
  arrays::Array out = std::move(found->second);
  weights.erase(found);
  return out;
}

// kv_b_proj [heads · (position-free + value width), latent] into embed_q
// [heads, latent, position-free] and unembed_out [heads, value width,
// latent], dequantised first and quantised again with the same settings
// when the checkpoint stores it quantised.
void splitKeyValueProjection(LMCommon::WeightMap& weights, const std::string& prefix,
                             const GLM4MoELiteConfiguration& c) {
  const std::string name = prefix + ".kv_b_proj.weight";
  arrays::Array w = takeQuantizedPart(weights, name);
  // The scales alone decide whether the projection counts as quantised. Once they are found the
  // biases are required too, and their absence is refused by takeQuantizedPart.
  const bool quantized = weights.count(prefix + ".kv_b_proj.scales") > 0;
  const std::int64_t C = c.kvLoraRank, P = c.qkNopeHeadDim, Dv = c.vHeadDim, N = c.attentionHeads;
  int bits = 0, groupSize = 0;
  if (quantized) {
    const arrays::Array scales = takeQuantizedPart(weights, prefix + ".kv_b_proj.scales");
    const arrays::Array biases = takeQuantizedPart(weights, prefix + ".kv_b_proj.biases");
    // Has to come before the divisions below, which read the second axis of both tensors and
    // divide by that of the scales.
    if (w.ndim() != 2 || scales.ndim() != 2 || scales.dim(1) < 1)
      refuseGLM4MoELite(name + " is not a quantised matrix");
    // The settings are worked out from the shapes. Packed values fill 32-bit words, so with a
    // latent width of 512 a row of 64 words means 64 · 32 / 512 = 4 bits, and 8 scales per row
    // mean groups of 512 / 8 = 64.
    bits = static_cast<int>(w.dim(1) * 32 / C);
    groupSize = static_cast<int>(C / scales.dim(1));
    // Shapes that lead to impossible settings surface here as an ArrayError, which is turned into
    // a configuration error showing the tensor name and the derived numbers.
    try {
      arrays::checkQuantization(groupSize, bits, arrays::QuantizationMode::affine);
      w = arrays::dequantize(w, scales, biases, groupSize, bits);
    } catch (const arrays::ArrayError& error) {
      refuseGLM4MoELite(name + " cannot be dequantised with " + std::to_string(bits) + " bits in groups of " +
                        std::to_string(groupSize) + ": " + error.what());
    }
  }
  // Tested after dequantising, so one check serves plain and quantised checkpoints. With 4 heads,
  // 128 position-free and 64 value dimensions the matrix must have 4 · 192 = 768 rows.
  if (w.ndim() != 2 || w.dim(0) != N * (P + Dv) || w.dim(1) != C)
    refuseGLM4MoELite(name + " must be [" + std::to_string(N * (P + Dv)) + ", " + std::to_string(C) + "], got " +
                      LMCommon::describeShape(w));
  // The rows lie head by head, and within each head the position-free rows come before the value
  // rows; the two slices below depend on that order.
  w = arrays::reshape(w, {N, P + Dv, C});
  // The key part is transposed from [heads, P, C] to [heads, C, P], because embed_q is applied in
  // the other direction, from position-free width to latent. The value part keeps its orientation.
  arrays::Array key = arrays::contiguous(arrays::transpose(arrays::sliceAxis(w, 1, 0, P), {0, 2, 1}));
  arrays::Array value = arrays::contiguous(arrays::sliceAxis(w, 1, P, P + Dv));
  auto store = [&](const std::string& map, const arrays::Array& matrix) {
    if (!quantized) {
      weights[prefix + "." + map + ".weight"] = matrix;
      return;
    }
    // Reuses the bits and group size derived from the joint matrix, so both halves keep the
    // checkpoint's quantisation settings.
    auto [packed, scales, biases] = arrays::quantize(matrix, groupSize, bits);
    weights[prefix + "." + map + ".weight"] = packed;
    weights[prefix + "." + map + ".scales"] = scales;
    weights[prefix + "." + map + ".biases"] = biases;
  };
  // The key map's rows are position-free parts; both maps are quantised
  // along their last axis.
  if (quantized && P % groupSize != 0)
    refuseGLM4MoELite(name + " cannot be split: qk_nope_head_dim (" + std::to_string(P) +
                      ") does not divide into its group size " + std::to_string(groupSize));
  // The divisibility test concerns this map alone, as its last axis is now the position-free
  // width: 192 passes with groups of 64, 96 does not. The value map still ends in the latent
  // width, which was already grouped that way.
  store("embed_q", key);
  store("unembed_out", value);
}

}  // namespace

// The layout is computed from the argument, since the base class is initialised before
// configuration_ exists.
GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration)
    : LatentDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

LMCommon::WeightMap GLM4MoELiteModel::sanitize(LMCommon::WeightMap weights) const {
  const GLM4MoELiteConfiguration& c = configuration_;
  if (c.nRoutedExperts)
    weights = stackExpertWeights(std::move(weights), c.hiddenLayers, *c.nRoutedExperts, "mlp",
                                 {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
  for (std::int64_t l = 0; l < c.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".self_attn";
    // A checkpoint whose layers are already split has no kv_b_proj and passes through unchanged,
    // so sanitising a second time does no second split.
    if (weights.count(prefix + ".kv_b_proj.weight")) splitKeyValueProjection(weights, prefix, c);
  }
  // The next-token-prediction layers (a prefix test without the dot).
  for (std::int64_t j = 0; j < c.numNextnPredictLayers; ++j) {
    // With 47 layers the first prefix is "model.layers.47". It also matches an index such as 470,
    // which is harmless because a longer number with these leading digits lies beyond the real
    // layers too.
    const std::string beyond = "model.layers." + std::to_string(c.hiddenLayers + j);
    for (auto it = weights.begin(); it != weights.end();)
      it = it->first.rfind(beyond, 0) == 0 ? weights.erase(it) : std::next(it);
  }
  // A tied checkpoint stores no head: it is the embedding (quantised alike).
  if (c.tieWordEmbeddings && !weights.count("lm_head.weight"))
    for (const char* kind : {"weight", "scales", "biases"}) {
      // The entries are copied, so the embedding keeps its own. For an unquantised embedding just
      // the weight is found, and the head gets no scales or biases.
      const auto found = weights.find(std::string("model.embed_tokens.") + kind);
      if (found != weights.end()) weights[std::string("lm_head.") + kind] = found->second;
    }
  return weights;
}

// Without parameters, or when they resolve to no cache request, the base class decides alone. The
// refusal comes before a cache is created, so a failed call leaves nothing behind.
LMCommon::LanguageModel::Caches GLM4MoELiteModel::newCache(const LMCommon::GenerateParameters* parameters) {
  if (parameters) {
    const auto requested = LMCommon::resolvedKVCacheConfiguration(*parameters);
    // The request is tested for presence before its storage variant is inspected; the two
    // alternatives named here are refused and the others go on to the base class.
    if (requested &&
        (std::holds_alternative<LMCommon::TurboQuantKVCacheConfiguration>(requested->strategy.storage) ||
         std::holds_alternative<LMCommon::VarianceNormalizedKVCacheConfiguration>(requested->strategy.storage)))
      throw std::invalid_argument(glm4MoELiteCacheKinds);
  }
  return LLMModel::newCache(parameters);
}

}  // namespace LMText
