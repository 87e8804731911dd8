/*
 * Builds and runs a decoder in which each layer attends either to the full context or to a sliding
 * window. Gemma2Configuration::isSlidingLayer decides the kind of a layer, and validation, the
 * inner model and newCache() all rely on it, so masks and caches agree. A call embeds and scales
 * the tokens, makes one mask for each kind of layer present, runs the blocks in order with their
 * own caches, and soft-caps the logits. Attention is spelled out step by step because its scores
 * are capped before the softmax.
 */
#include <LMText/Gemma2.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DecoderSizeCheck.hpp>
#include <LMText/DenseDecoder.hpp>
#include <LMText/FamilyDecoder.hpp>

#include <LMCommon/cache/AttentionScores.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// Unlike the rotary settings, whose defaults are filled in here, the window and the layer list
// stay optional: isSlidingLayer() gives a different answer when they are absent than when they
// hold a value.
Gemma2Configuration Gemma2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma2Configuration c;
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.headDimensions = requiredInt(json, "head_dim");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", readBool).value_or(false);
  c.attnLogitSoftcapping = requiredFloat(json, "attn_logit_softcapping");
  c.finalLogitSoftcapping = requiredFloat(json, "final_logit_softcapping");
  c.queryPreAttnScalar = requiredFloat(json, "query_pre_attn_scalar");
  c.slidingWindow = optional<std::int64_t>(json, "sliding_window", decoding::readInt);
  c.layerTypes = optional<std::vector<std::string>>(json, "layer_types", readStringList);
  c.activation = GemmaActivation::decode(json);
  return c;
}

// Since decode() has already resolved the rotary defaults, they are written even if the source
// lacked them: a configuration without "rope_theta" comes back with 10000.
PlainValue Gemma2Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["head_dim"] = headDimensions;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["rope_traditional"] = ropeTraditional;
  json["attn_logit_softcapping"] = attnLogitSoftcapping;
  json["final_logit_softcapping"] = finalLogitSoftcapping;
  json["query_pre_attn_scalar"] = queryPreAttnScalar;
  if (slidingWindow) json["sliding_window"] = *slidingWindow;
  if (layerTypes) json["layer_types"] = *layerTypes;
  activation.encodeInto(json);
  return json;
}

void Gemma2Configuration::validate() const {
  const std::string family = "Gemma2Configuration";
  validateDecoderSizes(family, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions,
                       vocabularySize);
  // A list longer than the layer count passes, and its extra entries are not used. A shorter one
  // would leave the last layers without a kind.
  if (layerTypes && static_cast<std::int64_t>(layerTypes->size()) < hiddenLayers)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        family + ": layer_types has " + std::to_string(layerTypes->size()) + " entries but num_hidden_layers is " +
        std::to_string(hiddenLayers));
  // The window is checked together with whether some layer really slides, and the search stops at
  // the first that does. The optional itself is passed, not the resolved 4096.
  bool anySliding = false;
  for (std::int64_t i = 0; i < hiddenLayers && !anySliding; ++i) anySliding = isSlidingLayer(i);
  validateSlidingWindow(family, slidingWindow, anySliding);
  (void)activation.tanhApproximation(family);
}

// A layer list takes precedence over the alternating rule, even when a window is given, and a name
// other than "sliding_attention" means full attention. Without a list, a window of 4096 makes
// layers 0, 2 and 4 slide and layers 1, 3 and 5 full; with neither, no layer slides.
bool Gemma2Configuration::isSlidingLayer(std::int64_t layer) const {
  if (layerTypes)
    return layer >= 0 && layer < static_cast<std::int64_t>(layerTypes->size()) &&
           (*layerTypes)[static_cast<std::size_t>(layer)] == "sliding_attention";
  return slidingWindow && layer % 2 == 0;
}

// The scale comes from queryPreAttnScalar and not from the head size: a scalar of 144 gives 1/12,
// about 0.083, whatever headDimensions is.
Gemma2Attention::Gemma2Attention(const Gemma2Configuration& c)
    : heads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      scale_(std::pow(c.queryPreAttnScalar, -0.5f)),
      logitSoftCap_(c.attnLogitSoftcapping),
      rope_(
          std::make_shared<LMCommon::RoPE>(static_cast<int>(c.headDimensions), c.ropeTraditional, c.ropeTheta, 1.0f)) {
  const std::int64_t queryWidth = c.attentionHeads * c.headDimensions, kvWidth = c.kvHeads * c.headDimensions;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, queryWidth, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, c.hiddenSize, false));
}

Array Gemma2Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Gives [B, count, L, headDim]. Keys and values may have fewer heads than queries; the grouped
  // helpers below match them up.
  auto heads = [&](const char* name, std::int64_t count) {
    return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
  };
  const Array queries = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", heads_), cache);
  Array keys = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", kvHeads_), cache);
  Array values = heads("v_proj", kvHeads_);
  // The update comes after the rotation, so the cache takes in keys that are already rotated and
  // the ones it returns must not be rotated again. Without a cache, attention covers only the
  // positions in x.
  if (cache) std::tie(keys, values) = cache->update(keys, values);

  // The cap sits between the score product and the softmax, so the fused
  // kernel cannot be used; query heads are grouped over their key/value head.
  Array scores = gemmaSoftCap(LMCommon::groupedAttentionScores(queries, keys, scale_), logitSoftCap_);
  // Masking has to follow the cap. If it came first, tanh would lift a masked score of minus
  // infinity to just -cap, and the softmax would still give that position some weight.
  scores = LMCommon::applyAttentionMaskMode(scores, mask);
  // Normalizes over the last axis, the key positions, so each query's weights sum to one.
  const Array weights = arrays::softmax(scores, -1, true);
  Array output = LMCommon::groupedAttentionOutput(weights, values, heads_);
  // Puts the length axis back before the heads and merges them to heads * headDim, the input width
  // of o_proj.
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

Gemma2TransformerBlock::Gemma2TransformerBlock(const Gemma2Configuration& c) {
  setChild("self_attn", std::make_shared<Gemma2Attention>(c));
  setChild("mlp", std::make_shared<Gemma2MLP>(c.hiddenSize, c.intermediateSize,
                                              c.activation.tanhApproximation("Gemma2Configuration")));
  // The four norms have the same size and epsilon but are separate modules with their own weights.
  // The call operator looks them up by these exact names.
  for (const char* norm :
       {"input_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm", "post_attention_layernorm"})
    setChild(norm, std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Each sublayer is normed on the way in and again on the way out, before its result joins the
// residual. The running sum itself is not normed inside the block.
Array Gemma2TransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                         LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const Gemma2Attention&>(*child("self_attn"));
  const auto& mlp = static_cast<const Gemma2MLP&>(*child("mlp"));
  const Array attended = attention(gemmaNorm(*this, "input_layernorm", x), mask, cache);
  const Array h = arrays::add(x, gemmaNorm(*this, "post_attention_layernorm", attended));
  const Array fed = mlp(gemmaNorm(*this, "pre_feedforward_layernorm", h));
  return arrays::add(h, gemmaNorm(*this, "post_feedforward_layernorm", fed));
}

Gemma2ModelInner::Gemma2ModelInner(const Gemma2Configuration& c)
    : hiddenScale_(std::sqrt(static_cast<float>(c.hiddenSize))), window_(c.resolvedSlidingWindow()) {
  // The kinds are worked out once here, so a forward pass only looks up a flag per layer.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) sliding_.push_back(c.isSlidingLayer(i));
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<Gemma2TransformerBlock>(c));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Gemma2ModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  Array h = scaleInElementType(applyEmbedding(*this, "embed_tokens", inputs), Array(hiddenScale_));
  const auto& blocks = children("layers");
  // Gives a non-owning pointer, or null when there is no cache list or it is too short, in which
  // case that layer runs uncached.
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // Each kind's mask follows the cache of the first layer of that kind (a
  // sliding layer's cache may have rotated); none for a single position of
  // a full layer.
  std::optional<std::size_t> firstFull, firstSliding;
  // Binds to whichever slot fits the layer and fills it only once. For kinds sliding, full,
  // sliding, full this gives firstSliding 0 and firstFull 1.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& first = i < sliding_.size() && sliding_[i] ? firstSliding : firstFull;
    if (!first) first = i;
  }
  // Both masks are made before the first block runs, because every block's attention updates its
  // cache and a mask made later would follow the changed state. One mask serves all layers of a
  // kind, so their caches must have advanced together.
  const LMCommon::AttentionMaskMode fullMask =
      firstFull ? LMCommon::createAttentionMask(h, cacheOf(*firstFull), std::nullopt, false)
                : LMCommon::AttentionMaskMode::none();
  const LMCommon::AttentionMaskMode slidingMask =
      firstSliding ? LMCommon::createAttentionMask(h, cacheOf(*firstSliding), window_, false)
                   : LMCommon::AttentionMaskMode::none();
  // Uses the same test as the search above, so a layer is given the mask that was made for its
  // kind.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool slides = i < sliding_.size() && sliding_[i];
    h = static_cast<const Gemma2TransformerBlock&>(*blocks[i])(h, slides ? slidingMask : fullMask, cacheOf(i));
  }
  return gemmaNorm(*this, "norm", h);
}

namespace {

// Passes the configuration through after validating it, for use in an initializer list.
const Gemma2Configuration& checked(const Gemma2Configuration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

// configuration_ is the first member declared, so validation precedes the unsigned cast of the
// layer count. The copy is kept because newCache() needs the layer kinds and the window after
// construction.
Gemma2Model::Gemma2Model(const Gemma2Configuration& configuration)
    : configuration_(checked(configuration)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads),
      logitSoftCap_(configuration.finalLogitSoftcapping) {
  setChild("model", std::make_shared<Gemma2ModelInner>(configuration));
}

// A one-dimensional input is treated as a batch of one. The cap on the logits is separate from the
// attention cap and is applied once, after the embedding has served as the output head.
Array Gemma2Model::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const Gemma2ModelInner&>(*child("model"));
  return gemmaSoftCap(applyEmbeddingAsLinear(inner, "embed_tokens", inner(tokens, cache)), logitSoftCap_);
}

std::vector<std::shared_ptr<arrays::nn::Module>> Gemma2Model::loraLayers() const {
  return child("model")->children("layers");
}

std::shared_ptr<const LMCommon::MessageGenerator> Gemma2Model::messageGenerator(const LMCommon::Tokenizer&) const {
  return std::make_shared<LMCommon::NoSystemMessageGenerator>();
}

// Adds one cache per layer in layer order, since the inner model pairs caches with blocks by
// index. The window is passed for every layer, with the flag telling whether that layer slides.
LMCommon::LanguageModel::Caches Gemma2Model::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.hiddenLayers; ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, configuration_.resolvedSlidingWindow(),
                                                configuration_.isSlidingLayer(i)));
  return caches;
}

}  // namespace LMText
