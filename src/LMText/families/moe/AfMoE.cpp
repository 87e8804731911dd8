/*
 * Builds a routed decoder from a configuration in which nearly all keys have defaults, and adapts
 * checkpoint weights to it. The model constructor passes the configuration through a free function
 * that validates it and translates it into a layout, and the base class builds the layers from
 * that layout. The per-layer type list drives the translation: it decides which layers get a
 * sliding window and a rotary encoding, while the layer index decides between dense and routed
 * feed-forwards. The key under which the layout puts the experts must agree with the one used when
 * weights are stacked.
 */
#include <LMText/families/moe/AfMoE.hpp>

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

AfMoEConfiguration AfMoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  AfMoEConfiguration c;
  // These helpers write through a reference and use the field's present value as the fallback, so
  // the defaults live solely in the struct: without "num_dense_layers" the field stays 2.
  auto integer = [&](const char* key, std::int64_t& field) {
    field = optional<std::int64_t>(json, key, decoding::readInt).value_or(field);
  };
  auto number = [&](const char* key, float& field) { field = optional<float>(json, key, readFloat).value_or(field); };
  auto flag = [&](const char* key, bool& field) { field = optional<bool>(json, key, readBool).value_or(field); };
  auto text = [&](const char* key, std::string& field) {
    field = optional<std::string>(json, key, decoding::readString).value_or(field);
  };
  text("model_type", c.modelType);
  integer("vocab_size", c.vocabularySize);
  integer("hidden_size", c.hiddenSize);
  integer("intermediate_size", c.intermediateSize);
  integer("moe_intermediate_size", c.moeIntermediateSize);
  integer("num_hidden_layers", c.hiddenLayers);
  integer("num_attention_heads", c.attentionHeads);
  integer("num_key_value_heads", c.kvHeads);
  integer("head_dim", c.headDim);
  integer("max_position_embeddings", c.maxPositionEmbeddings);
  number("rms_norm_eps", c.rmsNormEps);
  number("rope_theta", c.ropeTheta);
  c.ropeScaling = optional<LMCommon::RoPEScalingConfig>(json, "rope_scaling", LMCommon::decodeStringOrNumberMap);
  flag("tie_word_embeddings", c.tieWordEmbeddings);
  integer("num_experts", c.numExperts);
  integer("num_experts_per_tok", c.numExpertsPerToken);
  integer("num_shared_experts", c.numSharedExperts);
  integer("num_dense_layers", c.numDenseLayers);
  flag("route_norm", c.routeNorm);
  number("route_scale", c.routeScale);
  text("score_func", c.scoreFunc);
  integer("n_group", c.nGroup);
  integer("topk_group", c.topkGroup);
  // Required because no default could fit: the list must have as many entries as there are layers,
  // which layoutOf checks.
  c.layerTypes = readStringList(decoding::requireMember(json, "layer_types", {}), {"layer_types"});
  integer("sliding_window", c.slidingWindow);
  flag("mup_enabled", c.mupEnabled);
  return c;
}

// An index outside the list gives false, and so does any text but "sliding_attention"; such a
// layer is built as a full-attention layer without rotation.
bool AfMoEConfiguration::isSlidingLayer(std::int64_t layer) const {
  return layer >= 0 && layer < static_cast<std::int64_t>(layerTypes.size()) &&
         layerTypes[static_cast<std::size_t>(layer)] == "sliding_attention";
}

namespace {

const std::string afmoeFamily = "AfMoEConfiguration";

// Runs while the base class is being initialised, before the model's own configuration_ exists, so
// it works on the caller's object and has to do all refusing itself.
RoutedDecoderLayout layoutOf(const AfMoEConfiguration& c) {
  const auto layers = static_cast<std::int64_t>(c.layerTypes.size());
  // Comes first because the code below uses the list length and num_hidden_layers interchangeably:
  // the loops run over the former, kvHeads is sized by the latter.
  if (layers != c.hiddenLayers)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        afmoeFamily + ": layer_types has " + std::to_string(layers) + " entries for " + std::to_string(c.hiddenLayers) +
        " layers (num_hidden_layers)");
  DecoderSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
               c.kvHeads,    c.headDim,      c.vocabularySize}
      .validate(afmoeFamily);
  bool routes = false, slides = false;
  for (std::int64_t i = 0; i < layers; ++i) {
    // True once some index reaches num_dense_layers: with 32 layers and 2 dense ones from i = 2
    // on. With 32 dense layers it stays false, and the expert settings are neither checked nor
    // used.
    routes = routes || i >= c.numDenseLayers;
    slides = slides || c.isSlidingLayer(i);
  }
  // Needs the result of the loop, so that the check knows whether any layer uses the window.
  validateSlidingWindow(afmoeFamily, c.slidingWindow, slides);

  RoutedExpertsLayout e;
  if (routes) {
    if (c.moeIntermediateSize < 1)
      throw LMCommon::ModelFactoryError::invalidConfiguration(afmoeFamily +
                                                              ": moe_intermediate_size must be at least 1");
    e.hiddenSize = c.hiddenSize;
    e.expertSize = c.moeIntermediateSize;
    e.routerPath = "router.gate";
    e.biasPath = "expert_bias";
    e.expertsKey = "experts";
    // Any text other than "sigmoid" selects softmax.
    e.routing.scores = c.scoreFunc == "sigmoid" ? LMCommon::RouterScores::sigmoid : LMCommon::RouterScores::softmax;
    e.routing.experts = c.numExperts;
    e.routing.topK = c.numExpertsPerToken;
    e.routing.groups = c.nGroup;
    e.routing.keptGroups = c.topkGroup;
    e.routing.renormalize = c.routeNorm;
    e.routing.scale = c.routeScale;
    // The key name is passed along so that a refusal can speak of "num_experts", as this
    // configuration spells it.
    LMCommon::validateGroupLimitedRouting(e.routing, afmoeFamily, {.experts = "num_experts"});
    // Shared experts are sized as one block: two of width 1024 give 2048. With a count of 0 the
    // size keeps the layout's default.
    if (c.numSharedExperts >= 1) e.sharedSize = c.moeIntermediateSize * c.numSharedExperts;
  }

  RoutedDecoderLayout layout;
  layout.family = afmoeFamily;
  layout.vocabularySize = c.vocabularySize;
  layout.hiddenSize = c.hiddenSize;
  layout.normEps = c.rmsNormEps;
  // A width of 2048 gives a factor of about 45.25; with the flag off the layout's default stays.
  if (c.mupEnabled) layout.embeddingScale = std::sqrt(static_cast<float>(c.hiddenSize));
  layout.slidingWindow = c.slidingWindow;
  for (std::int64_t i = 0; i < layers; ++i) {
    RoutedLayerLayout layer;
    layer.hiddenSize = c.hiddenSize;
    layer.normEps = c.rmsNormEps;
    layer.sandwichNorms = true;
    layer.denseSize = c.intermediateSize;
    // Routed layers receive a copy of the same expert settings, while the dense width above is set
    // on each layer regardless.
    if (i >= c.numDenseLayers) layer.experts = e;
    // An alias into the local layer, so everything written through it must be set before push_back
    // copies the layer below.
    RoutedAttentionLayout& a = layer.attention;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.attentionHeads;
    a.kvHeads = c.kvHeads;
    a.headDim = c.headDim;
    a.norms = RoutedAttentionLayout::Norms::perHead;
    a.normEps = c.rmsNormEps;
    a.outputGate = true;
    // Full-attention layers carry no positional encoding.
    if (c.isSlidingLayer(i))
      a.makeRope = [dims = c.headDim, base = c.ropeTheta, scaling = c.ropeScaling] {
        // The closure owns copies of its values, since it is stored in the layout and may be
        // called after c is gone. No position limit is handed over, so "max_position_embeddings"
        // does not affect the rotation.
        return LMCommon::initializeRope(static_cast<int>(dims), base, false, scaling, std::nullopt);
      };
    layout.layers.push_back(layer);
    // Kept parallel to layers: entry i describes layer i.
    layout.sliding.push_back(c.isSlidingLayer(i));
  }
  layout.tiedHead = c.tieWordEmbeddings;
  layout.kvHeads.assign(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads);
  return layout;
}

}  // namespace

// The base is initialised before the member, which is why layoutOf receives the parameter and not
// configuration_.
AfMoEModel::AfMoEModel(const AfMoEConfiguration& configuration)
    : RoutedDecoderModel(layoutOf(configuration)), configuration_(configuration) {}

LMCommon::WeightMap AfMoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = dropWeightsContaining(std::move(weights), "rotary_emb.inv_freq");
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // The last argument must equal expertsKey in layoutOf, or the stacked tensors would land under a
  // name no module has. The layer count includes the dense layers.
  return stackExpertWeights(std::move(weights), configuration_.hiddenLayers, configuration_.numExperts, "mlp",
                            {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}},
                            "experts");
}

}  // namespace LMText
