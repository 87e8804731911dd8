/*
 * Implements a decoder whose layers attend over either the full context or a sliding window, after
 * a two-tap convolution has mixed each key and value with those of the preceding token. The outer
 * model validates the configuration; the inner one builds a mask per layer kind and hands each
 * layer its own cache entry. That entry is a list: child 0 carries the last raw key and value
 * between calls, child 1 the attention history. newCache and the attention layer must agree on
 * this order, because the children are found by index.
 */
#include <LMText/BaichuanM1.hpp>

#include <LMText/ConfigurationFields.hpp>
#include <LMText/DecoderSizeCheck.hpp>
#include <LMText/DenseDecoder.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

// The element index joins the path, so a bad entry in second place is reported under "Index 1".
std::vector<std::int64_t> readIntList(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readInt(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

bool requiredBool(const PlainValue& json, const std::string& key) {
  return readBool(decoding::requireMember(json, key, {}), {key});
}

// The head counts of one layer.
struct LayerHeads {
  std::int64_t heads;
  std::int64_t kvHeads;
};

// Each sliding count falls back to its full-attention counterpart on its own. With 32 heads, 8
// key-value heads and only swaKvHeads set to 4, a sliding layer gets 32 and 4.
LayerHeads headsOf(const BaichuanM1Configuration& c, bool sliding) {
  if (!sliding) return {c.attentionHeads, c.kvHeads};
  return {c.swaAttentionHeads.value_or(c.attentionHeads), c.swaKvHeads.value_or(c.kvHeads)};
}

// The cast is unchecked, so the named child must be an RMSNorm.
Array applyNorm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

}  // namespace

// Only the two swa head counts may be absent. Sizes are not checked against each other here;
// validate does that.
BaichuanM1Configuration BaichuanM1Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  BaichuanM1Configuration c;
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.slidingWindow = requiredInt(json, "sliding_window");
  c.slidingWindowLayers =
      readIntList(decoding::requireMember(json, "sliding_window_layers", {}), {"sliding_window_layers"});
  c.convWindow = requiredInt(json, "conv_window");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.swaAttentionHeads = optional<std::int64_t>(json, "num_swa_attention_heads", decoding::readInt);
  c.swaKvHeads = optional<std::int64_t>(json, "num_swa_key_value_heads", decoding::readInt);
  c.tieWordEmbeddings = requiredBool(json, "tie_word_embeddings");
  return c;
}

PlainValue BaichuanM1Configuration::encode() const {
  PlainValue json = PlainValue::object();
  json["vocab_size"] = vocabularySize;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["sliding_window"] = slidingWindow;
  PlainValue layers = PlainValue::array();
  for (std::int64_t layer : slidingWindowLayers) layers.push_back(layer);
  json["sliding_window_layers"] = layers;
  json["conv_window"] = convWindow;
  json["rms_norm_eps"] = rmsNormEps;
  // Unset counts are left out, so decoding the result again keeps the fallback to the
  // full-attention counts.
  if (swaAttentionHeads) json["num_swa_attention_heads"] = *swaAttentionHeads;
  if (swaKvHeads) json["num_swa_key_value_heads"] = *swaKvHeads;
  json["tie_word_embeddings"] = tieWordEmbeddings;
  return json;
}

// A plain search, so order and duplicates in the list make no difference.
bool BaichuanM1Configuration::isSlidingLayer(std::int64_t layer) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

void BaichuanM1Configuration::validate() const {
  const std::string family = "BaichuanM1Configuration";
  bool anySliding = false;
  // Only layers that exist are asked. With 4 layers and a list of just 7, nothing slides, and the
  // sliding head counts below go unchecked.
  for (std::int64_t layer = 0; layer < hiddenLayers && !anySliding; ++layer) anySliding = isSlidingLayer(layer);
  validateSlidingWindow(family, slidingWindow, anySliding);
  // The two layer kinds can differ in head counts, so the size checks run once for each kind in
  // use.
  for (const bool sliding : {false, true}) {
    if (sliding && !anySliding) continue;
    const LayerHeads heads = headsOf(*this, sliding);
    DecoderSizes sizes;
    sizes.hiddenSize = hiddenSize;
    sizes.hiddenLayers = hiddenLayers;
    sizes.intermediateSize = intermediateSize;
    sizes.attentionHeads = heads.heads;
    sizes.kvHeads = heads.kvHeads;
    // The guard avoids a division by zero before validate has looked at the head count.
    sizes.headDimensions = heads.heads > 0 ? hiddenSize / heads.heads : 0;
    sizes.vocabularySize = vocabularySize;
    // Has to come before the modulo below, which would divide by zero for a head count of 0.
    sizes.validate(family);
    // 4096 over 32 heads gives 128 each. Over 30 heads the division would truncate to 136, and 30
    // * 136 = 4080 no longer fills the query part of the packed projection.
    if (hiddenSize % heads.heads != 0)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          family + ": hidden_size must be a multiple of the attention head count");
    // Rotary embeddings turn dimensions in pairs, so an odd width would leave one without a
    // partner.
    if (sizes.headDimensions % 2 != 0)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          family + ": the head dimension must be even for rotary embeddings");
  }
  // The convolution reads taps 0 and 1.
  if (convWindow < 2)
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": conv_window must be at least 2");
}

// Computes w0 * u[t-1] + w1 * u[t] along the sequence axis, with separate taps for each head. The
// state stands in for the step before the first one. With taps 0.5 and 2, state 4 and inputs 3, 5,
// the results are 4 * 0.5 + 3 * 2 = 8 and 3 * 0.5 + 5 * 2 = 11.5.
Array baichuanCustomConvolution(const Array& u, const Array& weight, const std::optional<Array>& state) {
  const std::int64_t B = u.dim(0), H = u.dim(1), L = u.dim(2), D = u.dim(3);
  // The weight is stored as [1, 1, heads, 1, window]; moving the heads to axis 1 lines them up
  // with u. Taps beyond the second are not read.
  const Array w = arrays::reshape(weight, {1, H, weight.dim(-1), 1, 1});
  const Array w0 = arrays::reshape(arrays::sliceAxis(w, 2, 0, 1), {1, H, 1, 1});
  const Array w1 = arrays::reshape(arrays::sliceAxis(w, 2, 1, 2), {1, H, 1, 1});
  // At the start of a sequence there is no earlier token, so the first position is mixed with
  // zeros.
  const Array previous = state ? *state : arrays::zeros({B, H, 1, D}, u.dtype());
  // A single step has no predecessor within u, so the state alone is the shifted input; otherwise
  // the last step of u drops out to keep length L.
  const Array shifted = L < 2 ? previous : arrays::concatenate({previous, arrays::sliceAxis(u, 2, 0, L - 1)}, 2);
  return arrays::add(arrays::multiply(shifted, w0), arrays::multiply(u, w1));
}

BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& configuration, std::int64_t layer)
    : isSWA_(configuration.isSlidingLayer(layer)) {
  // Head counts depend on the layer kind, so the shapes of W_pack and both convolution weights can
  // differ between layers of one model.
  const LayerHeads heads = headsOf(configuration, isSWA_);
  numHeads_ = heads.heads;
  numKVHeads_ = heads.kvHeads;
  hiddenSize_ = configuration.hiddenSize;
  headDim_ = hiddenSize_ / numHeads_;
  scale_ = std::pow(static_cast<float>(headDim_), -0.5f);
  // Queries, keys and values share one projection. With hidden size 4096, 32 heads and 8 key-value
  // heads, the head width is 128 and the packed width 4096 + 2 * 8 * 128 = 6144.
  const std::int64_t packedWidth = hiddenSize_ + 2 * numKVHeads_ * headDim_;
  setChild("W_pack", std::make_shared<arrays::nn::Linear>(hiddenSize_, packedWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(numHeads_ * headDim_, hiddenSize_, false));
  const arrays::Shape convShape = {1, 1, numKVHeads_, 1, configuration.convWindow};
  // These start at zero, which makes all keys and values zero until weights are loaded.
  setParameter("conv_k", arrays::nn::initialZeros(convShape, arrays::Dtype::Float32));
  setParameter("conv_v", arrays::nn::initialZeros(convShape, arrays::Dtype::Float32));
  rope_ = std::make_shared<LMCommon::RoPE>(static_cast<int>(headDim_), false, configuration.ropeTheta, 1.0f);
}

Array BaichuanM1Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                      LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1), D = x.dim(2);
  // The list holds cut points, not widths: with the sizes above, 4096 and 5120 leave 1024 each for
  // keys and values.
  const std::vector<Array> parts = arrays::split(applyLinear(*this, "W_pack", x), {D, D + numKVHeads_ * headDim_}, -1);
  // Turns [B, L, count * headDim] into [B, count, L, headDim], the order the convolution and the
  // attention expect.
  auto heads = [&](const Array& projected, std::int64_t count) {
    return arrays::transpose(arrays::reshape(projected, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  Array queries = heads(parts[0], numHeads_);
  const Array rawKeys = heads(parts[1], numKVHeads_);
  const Array rawValues = heads(parts[2], numKVHeads_);

  // Only a cache list counts: child 1 attends, child 0 (when it is a state
  // cache) holds the last raw key and value.
  auto* list = dynamic_cast<LMCommon::CacheList*>(cache);
  // With any other kind of cache both pointers stay null, and the layer runs as if it had no
  // history.
  LMCommon::KVCache* attentionCache = list && list->size() > 1 ? (*list)[1].get() : nullptr;
  auto* states = list && list->size() > 0 ? dynamic_cast<LMCommon::MambaCache*>((*list)[0].get()) : nullptr;
  // An unfilled slot yields no value, so the first call falls back to the zero state.
  auto slot = [&](std::int64_t i) -> std::optional<Array> {
    if (!states || !states->slot(i).valid()) return std::nullopt;
    return states->slot(i);
  };

  // The convolution runs on unrotated keys, because its saved state is unrotated too.
  Array keys = baichuanCustomConvolution(rawKeys, parameter("conv_k"), slot(0));
  const Array values = baichuanCustomConvolution(rawValues, parameter("conv_v"), slot(1));

  // Both rotations must precede the cache update below: they take their starting position from the
  // cache, which the update moves forward.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, attentionCache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, attentionCache);

  // The attention child goes through the shared routine, so a child the
  // storage has turned into a quantised or compressed cache keeps working.
  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, attentionCache, scale_, mask);
  // The raw projections are saved, not the convolved ones, or the taps would be applied twice to
  // the carried step. A prompt fed as 5 and then 3 tokens thus mixes token 5 with token 4 just as
  // a single pass would. An empty input has no last step and leaves the state as it was.
  if (list && states && L > 0) {
    states->setSlot(0, arrays::sliceAxis(rawKeys, 2, L - 1, L));
    states->setSlot(1, arrays::sliceAxis(rawValues, 2, L - 1, L));
  }
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& configuration, std::int64_t layer) {
  setChild("self_attn", std::make_shared<BaichuanM1Attention>(configuration, layer));
  setChild("mlp", std::make_shared<DenseMLP>(configuration.hiddenSize, configuration.intermediateSize, false));
  setChild("input_layernorm", std::make_shared<RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps));
}

// Each sublayer reads a normalised copy while the residual sum itself stays unnormalised.
Array BaichuanM1DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                         LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const BaichuanM1Attention&>(*child("self_attn"));
  const auto& mlp = static_cast<const DenseMLP&>(*child("mlp"));
  const Array h = arrays::add(x, attention(applyNorm(*this, "input_layernorm", x), mask, cache));
  return arrays::add(h, mlp(applyNorm(*this, "post_attention_layernorm", h)));
}

BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& configuration)
    : slidingWindow_(configuration.slidingWindow) {
  // Stored per layer, so a forward pass need not search the configuration list again.
  for (std::int64_t i = 0; i < configuration.hiddenLayers; ++i) sliding_.push_back(configuration.isSlidingLayer(i));
  setChild("embed_tokens",
           std::make_shared<arrays::nn::Embedding>(configuration.vocabularySize, configuration.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < configuration.hiddenLayers; ++i)
    layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(configuration, i));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps));
}

Array BaichuanM1ModelInner::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache,
                                       const std::optional<LMCommon::AttentionMaskMode>& mask) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);
  // A mask from the caller replaces both computed ones and reaches sliding layers unchanged, so
  // the caller must account for the window.
  if (mask) {
    const auto& layers = children("layers");
    for (std::size_t i = 0; i < layers.size(); ++i) {
      LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
      h = static_cast<const BaichuanM1DecoderLayer&>(*layers[i])(h, *mask, layerCache);
    }
    return applyNorm(*this, "norm", h);
  }
  const auto& layers = children("layers");
  // A missing or too short cache vector gives null for the layers it does not cover.
  auto layerCache = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // A layer's cache is a list of its convolution state and its attention cache; the attention
  // cache is the one that knows the window.
  auto attentionCache = [&](std::size_t i) -> LMCommon::KVCache* {
    const auto* list = dynamic_cast<const LMCommon::CacheList*>(layerCache(i));
    return list && list->caches().size() > 1 ? (*list)[1].get() : layerCache(i);
  };
  // One mask serves all layers of a kind, built from the cache of the first such layer. This
  // relies on caches of the same kind having advanced by the same number of tokens. If layers 1
  // and 3 of four slide, the masks come from layers 0 and 1.
  std::optional<std::size_t> firstFull, firstSliding;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& first = sliding_[i] ? firstSliding : firstFull;
    if (!first) first = i;
  }
  // If all layers slide, this falls back to layer 0 and the resulting mask goes unused.
  const LMCommon::AttentionMaskMode fullMask =
      LMCommon::createAttentionMask(h, attentionCache(firstFull.value_or(0)), std::nullopt, false);
  const LMCommon::AttentionMaskMode slidingMask =
      firstSliding ? LMCommon::createAttentionMask(h, attentionCache(*firstSliding), slidingWindow_, false) : fullMask;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const BaichuanM1DecoderLayer&>(*layers[i])(h, sliding_[i] ? slidingMask : fullMask, layerCache(i));
  return applyNorm(*this, "norm", h);
}

namespace {

// Returns its argument so that the check can run inside an initialiser list. Members initialise in
// declaration order, so configuration_ has to be declared ahead of kvHeads_ for the check to
// precede the cast of the layer count to a size.
const BaichuanM1Configuration& validated(const BaichuanM1Configuration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& configuration)
    : configuration_(validated(configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("model", std::make_shared<BaichuanM1ModelInner>(configuration_));
  // With tied embeddings no lm_head child exists; callAsFunction tests the same flag before
  // looking it up.
  if (!configuration_.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false));
}

Array BaichuanM1Model::callAsFunction(const Array& inputs, Caches* cache) {
  // A flat token list is treated as a batch of one, since the layers read batch and length from
  // separate axes.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const Array h = static_cast<const BaichuanM1ModelInner&>(*child("model"))(tokens, cache);
  if (!configuration_.tieWordEmbeddings) return applyLinear(*this, "lm_head", h);
  return applyEmbeddingAsLinear(*child("model"), "embed_tokens", h);
}

LMCommon::LanguageModel::Caches BaichuanM1Model::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.hiddenLayers; ++i) {
    // The order is fixed: convolution state first, attention cache second. Swapped, the attention
    // layer would find no state cache at index 0 and would treat the state as its history.
    LMCommon::KVCacheList children;
    children.push_back(std::make_shared<LMCommon::MambaCache>());
    children.push_back(
        LMCommon::makeLayerKVCache(parameters, configuration_.slidingWindow, configuration_.isSlidingLayer(i)));
    caches.push_back(std::make_shared<LMCommon::CacheList>(std::move(children)));
  }
  return caches;
}

LMCommon::WeightMap BaichuanM1Model::sanitize(LMCommon::WeightMap weights) const {
  const auto head = weights.find("lm_head.weight");
  // Scales beside the head mark it as quantised, and its packed values must not be rescaled as if
  // they were plain floats.
  if (!weights.count("lm_head.scales") && head != weights.end()) {
    const Array w = arrays::astype(head->second, arrays::Dtype::Float32);
    // Scales each row of the head to unit length: a row 3, 4 has norm 5 and becomes 0.6, 0.8. The
    // small constant keeps an all-zero row from dividing by zero.
    const Array norms = arrays::sqrt(arrays::sum(arrays::square(w), -1, true));
    head->second = arrays::divide(w, arrays::add(norms, Array(1e-7f)));
  }
  return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

std::vector<std::shared_ptr<arrays::nn::Module>> BaichuanM1Model::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
