/*
 * Implements the LFM2 decoder: a stack embeds tokens, runs each layer as attention or short
 * convolution followed by a feed-forward, and reuses the embedding matrix for the logits. Which
 * layers attend is fixed at construction from the index list, and that record also decides the
 * kind of cache made for each layer, so cache i belongs to layer i. Masks are built once per call,
 * before any layer changes its cache. The size helpers and validateLFM2Sizes are meant to run
 * first, since the layer constructors do not check their inputs.
 */
#include <LMText/families/lfm2/LFM2Layers.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Conv.hpp>
#include <arrays/InitialValues.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace LMText {

using arrays::Array;

namespace {

// The cast is unchecked, so name must be a child the parent's constructor set as an RMSNorm.
const RMSNorm& rms(const arrays::nn::Module& parent, const char* name) {
  return static_cast<const RMSNorm&>(*parent.child(name));
}

}  // namespace

// Keys and values get fewer heads of the same width as the queries. With H = 1024, 16 heads and 8
// key/value heads, D is 64, so q_proj yields 1024 features while k_proj and v_proj yield 512 each.
LFM2Attention::LFM2Attention(const LFM2LayerSizes& s)
    : sizes_(s), rope_(std::make_shared<LMCommon::RoPE>(static_cast<int>(s.headDim()), false, s.ropeTheta, 1.0f)) {
  const std::int64_t H = s.hiddenSize, D = s.headDim();
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, s.heads * D, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, s.kvHeads * D, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, s.kvHeads * D, false));
  setChild("out_proj", std::make_shared<arrays::nn::Linear>(s.heads * D, H, false));
  setChild("q_layernorm", std::make_shared<RMSNorm>(D, s.normEps));
  setChild("k_layernorm", std::make_shared<RMSNorm>(D, s.normEps));
}

Array LFM2Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits a projection into [B, L, count, D], normalises while the head width is the last axis,
  // as the norms are sized to D, and then moves the heads ahead of the positions. Values pass a
  // null norm and skip that step.
  auto heads = [&](const char* projection, std::int64_t count, const char* norm) {
    Array split = arrays::reshape(applyLinear(*this, projection, x), {B, L, count, -1});
    if (norm) split = rms(*this, norm)(split);
    return arrays::transpose(split, {0, 2, 1, 3});
  };
  // Both rotations use the cache as it stands before attentionWithCacheUpdate extends it; rotating
  // after the update would give the new tokens the wrong positions.
  const Array queries = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", sizes_.heads, "q_layernorm"), cache);
  const Array keys = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", sizes_.kvHeads, "k_layernorm"), cache);
  const Array values = heads("v_proj", sizes_.kvHeads, nullptr);
  // The usual 1/√D scaling of the attention scores: a head width of 64 gives 0.125.
  const float scale = static_cast<float>(std::pow(static_cast<double>(sizes_.headDim()), -0.5));
  const Array o = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return applyLinear(*this, "out_proj", arrays::reshape(arrays::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

LFM2ShortConv::LFM2ShortConv(const LFM2LayerSizes& s) : hidden_(s.hiddenSize), kernel_(s.convLCache) {
  const std::int64_t H = s.hiddenSize;
  auto conv = std::make_shared<arrays::nn::Module>();
  conv->setParameter("weight", arrays::nn::initialZeros({H, kernel_, 1}));
  if (s.convBias) conv->setParameter("bias", arrays::nn::initialZeros({H}));
  setChild("conv", conv);
  setChild("in_proj", std::make_shared<arrays::nn::Linear>(H, 3 * H, s.convBias));
  setChild("out_proj", std::make_shared<arrays::nn::Linear>(H, H, s.convBias));
}

Array LFM2ShortConv::operator()(const Array& x, LMCommon::MambaCache* cache, const std::optional<Array>& mask) const {
  const std::int64_t B = x.dim(0), L = x.dim(1), H = hidden_, K = kernel_;
  // Each part is [B, L, H]. The first and third are multiplied and convolved; the second gates the
  // convolution's result at the end.
  const std::vector<Array> parts = arrays::split(applyLinear(*this, "in_proj", x), 3, -1);
  Array gated = arrays::multiply(parts[0], parts[2]);
  // Zeroing happens before the join with the earlier inputs, so padded positions are also stored
  // as zeros in the cache and cannot leak into a later call.
  if (mask) gated = arrays::where(arrays::expandDims(*mask, -1), gated, arrays::zerosLike(gated));
  const bool stored = cache && cache->slot(0).valid();
  // On the first call K − 1 zero rows stand in for the missing history. They go in front, which
  // keeps the filter causal: position t sees nothing after t.
  const Array previous = stored ? cache->slot(0) : arrays::zeros({B, K - 1, H}, gated.dtype());
  const Array full = arrays::concatenate({previous, gated}, 1);
  // full has L + K − 1 rows, so the slice from L keeps exactly the last K − 1, even when L is
  // shorter than that. With K = 3 and L = 1 it keeps rows 1 and 2 of three: one old input and the
  // new one.
  if (cache) {
    // A copy, so the cache does not keep the whole window alive.
    cache->setSlot(0, arrays::contiguous(arrays::sliceAxis(full, 1, L, L + K - 1)));
    cache->advance(L);
    cache->setOffset(cache->offset() + L);
  }
  const auto& conv = *child("conv");
  // No padding is added, because the joined history already supplies it: L + K − 1 rows under a
  // kernel of K give L outputs. One group per channel matches the weight's last axis of 1.
  Array c = arrays::conv1d(full, conv.parameter("weight"), 1, 0, 1, static_cast<int>(H));
  if (conv.hasParameter("bias")) c = arrays::add(c, conv.parameter("bias"));
  return applyLinear(*this, "out_proj", arrays::multiply(parts[1], c));
}

LFM2MLP::LFM2MLP(std::int64_t dim, std::int64_t width) {
  setChild("w1", std::make_shared<arrays::nn::Linear>(dim, width, false));
  setChild("w2", std::make_shared<arrays::nn::Linear>(width, dim, false));
  setChild("w3", std::make_shared<arrays::nn::Linear>(dim, width, false));
}

Array LFM2MLP::operator()(const Array& x) const {
  return applyLinear(*this, "w2",
                     arrays::multiply(arrays::silu(applyLinear(*this, "w1", x)), applyLinear(*this, "w3", x)));
}

// The flag chooses the child's name here and the unchecked cast in operator(), so the two must
// stay in step.
LFM2DecoderLayer::LFM2DecoderLayer(const LFM2LayerSizes& s, bool isAttention,
                                   std::shared_ptr<LFM2FeedForward> feedForward)
    : attention_(isAttention) {
  if (attention_)
    setChild("self_attn", std::make_shared<LFM2Attention>(s));
  else
    setChild("conv", std::make_shared<LFM2ShortConv>(s));
  setChild("feed_forward", std::move(feedForward));
  setChild("operator_norm", std::make_shared<RMSNorm>(s.hiddenSize, s.normEps));
  setChild("ffn_norm", std::make_shared<RMSNorm>(s.hiddenSize, s.normEps));
}

Array LFM2DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                   const std::optional<Array>& convolutionMask, LMCommon::KVCache* cache) const {
  // Each block normalises its input and adds its result to the unnormalised stream, so ffn_norm
  // sees the sum h rather than y.
  const Array r = rms(*this, "operator_norm")(x);
  const Array y = attention_ ? static_cast<const LFM2Attention&>(*child("self_attn"))(r, mask, cache)
                             : static_cast<const LFM2ShortConv&>(*child("conv"))(
                                   r, dynamic_cast<LMCommon::MambaCache*>(cache), convolutionMask);
  const Array h = arrays::add(x, y);
  return arrays::add(h, static_cast<const LFM2FeedForward&>(*child("feed_forward"))(rms(*this, "ffn_norm")(h)));
}

std::vector<std::int64_t> lfm2AttentionIndices(const std::optional<std::vector<std::int64_t>>& fullAttnIdxs,
                                               const std::optional<std::vector<std::string>>& layerTypes,
                                               std::int64_t layers, bool allWhenAbsent) {
  // The given list is returned untouched: it is neither sorted nor checked against the layer
  // count, and an empty one means that no layer attends.
  if (fullAttnIdxs) return *fullAttnIdxs;
  std::vector<std::int64_t> indices;
  if (layerTypes) {
    for (std::size_t i = 0; i < layerTypes->size(); ++i)
      if ((*layerTypes)[i] == "full_attention") indices.push_back(static_cast<std::int64_t>(i));
    return indices;
  }
  for (std::int64_t i = 0; allWhenAbsent && i < layers; ++i) indices.push_back(i);
  return indices;
}

// Returns -1 for a width that cannot be represented, which validateLFM2Sizes later refuses as not
// positive. Without auto-adjust the width comes back unchecked, even if negative.
std::int64_t lfm2FeedForwardWidth(std::int64_t width, bool autoAdjust, float multiplier, std::int64_t multipleOf) {
  if (!autoAdjust) return width;
  auto truncated = [](float value) -> std::int64_t {
    // Converting a non-finite or out-of-range float to an integer is undefined behaviour, so the
    // limit sits just below 2^63, about 9.223e18.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return -1;
    return static_cast<std::int64_t>(value);
  };
  std::int64_t ff = truncated(2.0f * static_cast<float>(width) / 3.0f);
  if (ff < 0) return -1;
  ff = truncated(multiplier * static_cast<float>(ff));
  // Leaves headroom for the addition in the rounding below and rules out a division by zero.
  if (ff < 0 || multipleOf < 1 || ff > std::numeric_limits<std::int64_t>::max() - multipleOf) return -1;
  // Integer rounding up: a width of 10240 gives ff = 6826, and with a multiple of 256, (6826 +
  // 255) / 256 is 27, so the result is 6912.
  return multipleOf * ((ff + multipleOf - 1) / multipleOf);
}

void validateLFM2Sizes(const std::string& family, const LFM2LayerSizes& s, std::int64_t vocabularySize,
                       std::int64_t layers, const std::vector<std::int64_t>& attentionIndices,
                       std::int64_t feedForwardWidth) {
  auto refuse = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
  };
  auto positive = [&](const char* key, std::int64_t value) {
    if (value < 1) refuse(std::string(key) + " must be at least 1 (got " + std::to_string(value) + ")");
  };
  // These checks come before the remainder tests further down, which would divide by zero if
  // either head count were 0.
  positive("vocab_size", vocabularySize);
  positive("hidden_size", s.hiddenSize);
  positive("num_attention_heads", s.heads);
  positive("num_key_value_heads", s.kvHeads);
  positive("conv_L_cache", s.convLCache);
  if (layers < 0) refuse("num_hidden_layers must not be negative (got " + std::to_string(layers) + ")");
  // Bounds the loop in LFM2Stack, which builds a full set of modules for each layer.
  if (layers > 65536) refuse("num_hidden_layers must be at most 65536 (got " + std::to_string(layers) + ")");
  if (s.hiddenSize % s.heads != 0)
    refuse("num_attention_heads (" + std::to_string(s.heads) + ") must divide hidden_size (" +
           std::to_string(s.hiddenSize) + ")");
  if (s.heads % s.kvHeads != 0)
    refuse("num_attention_heads (" + std::to_string(s.heads) + ") must be a multiple of num_key_value_heads (" +
           std::to_string(s.kvHeads) + ")");
  // Rotary positions turn features in pairs, so an odd head width would leave one without a
  // partner.
  if (s.headDim() % 2 != 0) refuse("the head width (" + std::to_string(s.headDim()) + ") must be even");
  // The first entry becomes maskLayer_ through a cast to an unsigned type, where a negative value
  // would wrap to a huge index. Other entries outside the layer range merely match no layer.
  if (!attentionIndices.empty() && attentionIndices.front() < 0)
    refuse("the first full_attn_idxs entry must not be negative (got " + std::to_string(attentionIndices.front()) +
           ")");
  if (feedForwardWidth < 1)
    refuse("the feed-forward width must be positive (got " + std::to_string(feedForwardWidth) + ")");
  // Runs last, once the values are known to be positive. The products follow the element counts of
  // the weights: 3 · hidden · hidden, for instance, is the short convolution's in_proj.
  if (s.convLCache > std::numeric_limits<int>::max() || productOverflows({vocabularySize, s.hiddenSize}) ||
      productOverflows({s.hiddenSize, 3, s.hiddenSize}) || productOverflows({feedForwardWidth, s.hiddenSize, 3}) ||
      productOverflows({s.hiddenSize, s.convLCache}))
    refuse("the layer sizes overflow");
}

LFM2Stack::LFM2Stack(const LFM2LayerSizes& sizes, std::int64_t vocabularySize, std::int64_t layers,
                     const std::vector<std::int64_t>& attentionIndices,
                     const std::function<std::shared_ptr<LFM2FeedForward>(std::int64_t)>& feedForward,
                     bool convolutionMasks)
    : kvHeads_(sizes.kvHeads) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(vocabularySize, sizes.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> built;
  for (std::int64_t i = 0; i < layers; ++i) {
    // Membership alone decides a layer's kind, so duplicates and order in the list do not matter
    // here.
    const bool isAttention = std::find(attentionIndices.begin(), attentionIndices.end(), i) != attentionIndices.end();
    attention_.push_back(isAttention);
    built.push_back(std::make_shared<LFM2DecoderLayer>(sizes, isAttention, feedForward(i)));
    // Stays unset when convolutionMasks is false, and hidden then finds no cache to make a
    // convolution mask from.
    if (!isAttention && convolutionMasks && !firstConvolution_) firstConvolution_ = static_cast<std::size_t>(i);
  }
  setChildren("layers", std::move(built));
  setChild("embedding_norm", std::make_shared<RMSNorm>(sizes.hiddenSize, sizes.normEps));
  // Takes the first entry as listed, not the smallest, so here the order of the list does matter.
  if (!attentionIndices.empty()) maskLayer_ = static_cast<std::size_t>(attentionIndices.front());
}

Array LFM2Stack::embed(const Array& tokens) const {
  // A flat list of token ids is treated as a batch of one.
  return applyEmbedding(*this, "embed_tokens", tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens);
}

Array LFM2Stack::hidden(const Array& tokens, LMCommon::LanguageModel::Caches* cache,
                        const std::optional<Array>& inputEmbeddings) const {
  const auto& layers = children("layers");
  // A longer list is accepted and its extra caches are ignored by the layers.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("LFM2: the cache list holds " + std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers.size()) + " layers");
  // With input embeddings given, tokens is not read at all.
  Array h = inputEmbeddings ? *inputEmbeddings : embed(tokens);
  // Gives null for a missing list, an unset index or an index past the end, so the callers below
  // need no checks of their own.
  auto cacheAt = [&](std::optional<std::size_t> i) -> LMCommon::KVCache* {
    return cache && i && *i < cache->size() ? (*cache)[*i].get() : nullptr;
  };
  // Both masks are made before the loop because the layers advance their caches as they run; a
  // mask made later would count the new tokens as already stored.
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, cacheAt(maskLayer_), std::nullopt, false);
  std::optional<Array> convolutionMask;
  // A null pointer or another kind of cache fails the cast and leaves the convolutions unmasked.
  if (const auto* mamba = dynamic_cast<const LMCommon::MambaCache*>(cacheAt(firstConvolution_)))
    convolutionMask = mamba->makeMask(h.dim(1));
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const LFM2DecoderLayer&>(*layers[i])(h, mask, convolutionMask, cacheAt(i));
  return rms(*this, "embedding_norm")(h);
}

Array LFM2Stack::logits(const Array& hidden) const { return applyEmbeddingAsLinear(*this, "embed_tokens", hidden); }

// Follows attention_ in layer order, as hidden hands cache i to layer i. A convolution layer needs
// a MambaCache to carry its history between calls.
LMCommon::LanguageModel::Caches LFM2Stack::newCache(const LMCommon::GenerateParameters* parameters) const {
  LMCommon::LanguageModel::Caches caches;
  for (bool isAttention : attention_) {
    if (isAttention)
      caches.push_back(LMCommon::makeAttentionKVCache(parameters));
    else
      caches.push_back(std::make_shared<LMCommon::MambaCache>());
  }
  return caches;
}

std::vector<std::int64_t> LFM2Stack::kvHeads() const {
  std::vector<std::int64_t> heads;
  for (bool isAttention : attention_) heads.push_back(isAttention ? kvHeads_ : 0);
  return heads;
}

// Unchecked cast: a derived constructor must set "model" to an LFM2Stack, as LFM2Model does,
// before any other method here is used.
const LFM2Stack& LFM2StackModel::stack() const { return static_cast<const LFM2Stack&>(*child("model")); }

Array LFM2StackModel::callAsFunction(const Array& inputs, Caches* cache) {
  return stack().logits(stack().hidden(inputs, cache));
}

LMCommon::LanguageModel::Caches LFM2StackModel::newCache(const LMCommon::GenerateParameters* parameters) {
  return stack().newCache(parameters);
}

std::vector<std::shared_ptr<arrays::nn::Module>> LFM2StackModel::loraLayers() const {
  return stack().children("layers");
}

LMCommon::WeightMap transposeShortConvolutionWeights(LMCommon::WeightMap weights, int minimumAxes) {
  for (auto& [key, value] : weights) {
    // Matches the text anywhere in the key, so it finds the kernels whatever prefix or layer
    // number surrounds it.
    if (key.find("conv.weight") == std::string::npos) continue;
    if (value.ndim() < minimumAxes)
      throw LMCommon::ModelFactoryError::invalidConfiguration("\"" + key + "\" must have at least " +
                                                              std::to_string(minimumAxes) + " axes (got " +
                                                              std::to_string(value.ndim()) + ")");
    // The kernel length exceeds 1 in the layout to be turned: [1024, 1, 3] becomes [1024, 3, 1].
    // An array already turned has 3 > 1 and is left alone, so a second pass changes nothing, and a
    // kernel of length 1 looks the same either way.
    if (value.ndim() == 3 && value.dim(1) < value.dim(-1)) value = arrays::swapaxes(value, 1, 2);
  }
  return weights;
}

}  // namespace LMText
