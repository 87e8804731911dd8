/*
 * Runs the text decoder of Qwen3-VL: token ids or ready embeddings in, logits and a carried state
 * out. The call operator of LanguageModel first settles the three-axis positions (time, height,
 * width), then passes embeddings, caches and positions to logits, which runs the decoder layers,
 * adds the deepstack rows after the first of them, and projects to the vocabulary. Each attention
 * turns the positions into rotary angles itself. The rope deltas kept in the returned state let
 * later calls on the same caches continue the numbering, so the caller has to pass that state back
 * in. Submodules are found by name and cast without a check, so a child's name and type must be
 * changed at both ends together.
 */
#include <LMVision/families/qwenvl/Qwen3VLLanguage.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace LMVision::Qwen3VLLanguage {

using arrays::Array;
using Text = Qwen3VLConfiguration::TextConfiguration;

namespace {

// Returns its argument so that it can run inside the constructor's initializer list, before the
// constructor body builds any submodule. Each failure throws, so a later test may rely on the
// earlier ones.
const Text& validated(const Text& c) {
  auto fail = [](const std::string& text) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Qwen3VLConfiguration.text_config: " + text);
  };
  if (c.vocabSize <= 0) fail("vocab_size must be positive, got " + std::to_string(c.vocabSize));
  if (c.hiddenSize <= 0) fail("hidden_size must be positive, got " + std::to_string(c.hiddenSize));
  // The positivity tests come before the remainder, so a key/value head count of zero is reported
  // instead of being divided by.
  if (c.numAttentionHeads <= 0 || c.numKeyValueHeads() <= 0 || c.numAttentionHeads % c.numKeyValueHeads() != 0)
    fail("num_attention_heads " + std::to_string(c.numAttentionHeads) + " and num_key_value_heads " +
         std::to_string(c.numKeyValueHeads()) + " must be positive, in whole key/value groups");
  // The rotary table pairs features. An odd width of 5 would produce three frequencies for a half
  // width of 2, and the shapes would not match.
  if (c.headDim <= 0 || c.headDim % 2 != 0)
    fail("head_dim must be positive and even, got " + std::to_string(c.headDim));
  // RotaryEmbedding reads entries 1 and 2 without a bounds check. Entries past the third are
  // accepted and ignored.
  if (c.mropeSection().size() < 3) fail("rope_scaling.mrope_section must have three entries");
  if (c.numHiddenLayers < 0) fail("num_hidden_layers must not be negative");
  return c;
}

// Tokens already held, read from the first layer's cache or, with `last`, from the last one's; 0
// without caches. The entry read must not be null.
std::int64_t cacheOffset(const LMCommon::LanguageModel::Caches* cache, bool last = false) {
  if (!cache || cache->empty()) return 0;
  return (last ? cache->back() : cache->front())->offset();
}

}  // namespace

// Assigns each of the headDim / 2 frequencies to one position axis, interleaved as time, height,
// width, time and so on, with time taking whatever is left at the end.
RotaryEmbedding::RotaryEmbedding(std::int64_t headDim, double base, const std::vector<std::int64_t>& section) {
  const std::int64_t half = headDim / 2;
  // Entry i / 2 is base^(-i / headDim). For base 1000000 and width 128 the first is 1 and the one
  // at i = 64 is 0.001.
  std::vector<float> inverse;
  for (std::int64_t i = 0; i < headDim; i += 2)
    inverse.push_back(1.0f / std::pow(static_cast<float>(base), static_cast<float>(i) / static_cast<float>(headDim)));
  invFreq_ = Array(inverse, {half});
  axes_.assign(static_cast<std::size_t>(half), 0);
  // With half = 64 and section [24, 20, 20], height gets k = 1, 4, ..., 58 and width k = 2, 5,
  // ..., 59, 20 each. The other 24, including 60 to 63, stay with time, so section[0] is never
  // read. The bound by `half` keeps long sections inside the array.
  for (std::int64_t k = 1; k < std::min(half, 3 * section[1]); k += 3) axes_[static_cast<std::size_t>(k)] = 1;
  for (std::int64_t k = 2; k < std::min(half, 3 * section[2]); k += 3) axes_[static_cast<std::size_t>(k)] = 2;
  std::vector<float> masks(static_cast<std::size_t>(3 * half), 0.0f);
  // One-hot along the axis dimension: every frequency has a 1 in exactly one of the three rows.
  for (std::int64_t k = 0; k < half; ++k)
    masks[static_cast<std::size_t>(axes_[static_cast<std::size_t>(k)] * half + k)] = 1;
  masks_ = Array(masks, {3, 1, 1, half});
}

// Returns cos and sin, each [B, L, headDim].
std::pair<Array, Array> RotaryEmbedding::operator()(const Array& positions, arrays::Dtype dtype) const {
  Array p = positions;
  // Plain [B, L] positions are repeated on all three axes, which makes the result ordinary
  // one-dimensional rotary angles.
  if (p.ndim() == 2) p = arrays::broadcastTo(arrays::expandDims(p, 0), {3, p.dim(0), p.dim(1)});
  // [3, B, L, half]: each axis's angles; the masks keep, per frequency, the
  // axis it follows.
  const Array freqs = arrays::multiply(arrays::expandDims(arrays::astype(p, arrays::Dtype::Float32), -1), invFreq_);
  // As the masks are one-hot, the sum over the axes picks one angle per frequency and mixes
  // nothing.
  const Array chosen = arrays::sum(arrays::multiply(freqs, masks_), 0);
  // Doubling the angles gives features j and j + half the same one, the pairing that the rotation
  // by halves needs.
  const Array emb = arrays::concatenate({chosen, chosen}, -1);
  // Only cos and sin take the caller's type. The angles stay in Float32, because in half precision
  // a large position would lose its fraction.
  return {arrays::astype(arrays::cos(emb), dtype), arrays::astype(arrays::sin(emb), dtype)};
}

// head_dim is a setting of its own, so heads * head_dim need not equal hidden_size; q_proj and
// o_proj convert between the two widths.
Attention::Attention(const Text& c)
    : heads_(c.numAttentionHeads),
      kvHeads_(c.numKeyValueHeads()),
      headDim_(c.headDim),
      scale_(std::pow(static_cast<float>(c.headDim), -0.5f)),
      rotary_(c.headDim, c.ropeTheta(), c.mropeSection()) {
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, heads_ * headDim_, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvHeads_ * headDim_, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvHeads_ * headDim_, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * headDim_, c.hiddenSize, false));
  setChild("q_norm", std::make_shared<VisionRMSNorm>(headDim_, static_cast<float>(c.rmsNormEps())));
  setChild("k_norm", std::make_shared<VisionRMSNorm>(headDim_, static_cast<float>(c.rmsNormEps())));
}

// x is [B, L, hidden_size], and the result has the same shape. Positions are [3, B, L] or [B, L];
// without them the tokens are numbered on from the cache.
Array Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                            const std::optional<Array>& positions) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  auto heads = [&](const Array& a, std::int64_t count) {
    return arrays::transpose(arrays::reshape(a, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  const auto& qNorm = static_cast<const VisionRMSNorm&>(*child("q_norm"));
  const auto& kNorm = static_cast<const VisionRMSNorm&>(*child("k_norm"));
  // The norm acts on the last axis, so it must follow the split into heads: it is headDim wide and
  // treats each head separately. Values get no norm.
  Array q = arrays::transpose(qNorm(arrays::reshape(applyVisionLinear(*this, "q_proj", x), {B, L, heads_, headDim_})),
                              {0, 2, 1, 3});
  Array k = arrays::transpose(kNorm(arrays::reshape(applyVisionLinear(*this, "k_proj", x), {B, L, kvHeads_, headDim_})),
                              {0, 2, 1, 3});
  const Array v = heads(applyVisionLinear(*this, "v_proj", x), kvHeads_);
  Array p;
  if (positions) {
    p = *positions;
  } else {
    // With 7 cached tokens and L = 3 the positions are 7, 8, 9 on every axis. The offset is taken
    // before the cache is handed to the attention call below.
    const std::int64_t offset = cache ? cache->offset() : 0;
    const Array row = arrays::arange(offset, offset + L, 1, arrays::Dtype::Int32);
    p = arrays::broadcastTo(arrays::reshape(row, {1, 1, L}), {3, B, L});
  }
  auto [cos, sin] = rotary_(p, x.dtype());
  // The added axis of length 1 lets one set of angles serve all heads, whose count differs between
  // queries and keys.
  cos = arrays::expandDims(cos, 1);
  sin = arrays::expandDims(sin, 1);
  // Queries and keys are rotated before the cache sees them, so a key is rotated by the position
  // it had in its own call.
  q = arrays::add(arrays::multiply(q, cos), arrays::multiply(QwenVL::rotateHalf(q), sin));
  k = arrays::add(arrays::multiply(k, cos), arrays::multiply(QwenVL::rotateHalf(k), sin));
  Array out = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale_, mask);
  out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, heads_ * headDim_});
  return applyVisionLinear(*this, "o_proj", out);
}

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, false));
}

// The gate passes through SiLU and scales the other projection elementwise before the width is
// brought back down.
Array MLP::operator()(const Array& x) const {
  return applyVisionLinear(
      *this, "down_proj",
      arrays::multiply(arrays::silu(applyVisionLinear(*this, "gate_proj", x)), applyVisionLinear(*this, "up_proj", x)));
}

DecoderLayer::DecoderLayer(const Text& c) {
  setChild("self_attn", std::make_shared<Attention>(c));
  setChild("mlp", std::make_shared<MLP>(c.hiddenSize, c.intermediateSize));
  setChild("input_layernorm", std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps())));
  setChild("post_attention_layernorm",
           std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps())));
}

// Each norm sits on the input of its branch, while the residual sum itself is left unnormalized.
// The second branch reads the result of the first.
Array DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                               const std::optional<Array>& positions) const {
  const auto& attention = static_cast<const Attention&>(*child("self_attn"));
  const auto& inputNorm = static_cast<const VisionRMSNorm&>(*child("input_layernorm"));
  const auto& postNorm = static_cast<const VisionRMSNorm&>(*child("post_attention_layernorm"));
  const Array h = arrays::add(x, attention(inputNorm(x), mask, cache, positions));
  return arrays::add(h, static_cast<const MLP&>(*child("mlp"))(postNorm(h)));
}

Model::Model(const Text& c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(c));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<VisionRMSNorm>(c.hiddenSize, static_cast<float>(c.rmsNormEps())));
}

Array Model::embed(const Array& ids) const { return applyVisionEmbedding(*child("embed_tokens"), ids); }

// kvHeads_ holds one entry per layer, all the same number.
LanguageModel::LanguageModel(const Text& text, VisionTokens tokens)
    : tokens_(tokens),
      tied_(validated(text).tieWordEmbeddings()),
      kvHeads_(static_cast<std::size_t>(text.numHiddenLayers), text.numKeyValueHeads()) {
  setChild("model", std::make_shared<Model>(text));
  // With tied embeddings no "lm_head" exists; logits must then use the embedding table, so both
  // places test the same flag.
  if (!tied_) setChild("lm_head", std::make_shared<arrays::nn::Linear>(text.hiddenSize, text.vocabSize, false));
}

const Model& LanguageModel::model() const { return static_cast<const Model&>(*child("model")); }

// h is [B, L, hidden_size]. Empty positions are passed on, and each layer then counts from its own
// cache.
Array LanguageModel::logits(Array h, LMCommon::LanguageModel::Caches* cache, const std::optional<Array>& positions,
                            const Deepstack& deepstack) const {
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  // One mask, built from the first cache before any layer runs, serves all layers, so their caches
  // have to be in step.
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  // Deepstack rows are added through one gather: sequence position l reads
  // row 0 (zeros) or row k + 1 (the k-th visual position's row).
  std::optional<Array> source;
  const std::int64_t L = h.dim(1);
  if (!deepstack.rows.empty() && !deepstack.positions.empty()) {
    // With L = 5 and visual positions {2, 3} the index becomes {0, 0, 1, 2, 0}. If a position
    // occurs twice, the later row wins.
    std::vector<std::int32_t> index(static_cast<std::size_t>(L), 0);
    for (std::size_t k = 0; k < deepstack.positions.size(); ++k) {
      const std::int64_t p = deepstack.positions[k];
      // Positions count within the tokens of this call, not from the start of the cached sequence.
      if (p < 0 || p >= L || p > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range("visual position " + std::to_string(p) + " lies outside the " + std::to_string(L) +
                                " positions run");
      index[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(k + 1);
    }
    source = Array(index, {L});
  }
  const auto& layers = model().children("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Layers beyond the end of the cache list run without a cache.
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const DecoderLayer&>(*layers[i])(h, mask, layerCache, positions);
    // rows[i] belongs to the output of layer i; layers past the end of the list add nothing. Each
    // entry needs at least as many rows as there are visual positions.
    if (source && i < deepstack.rows.size()) {
      const Array rows = arrays::astype(arrays::reshape(deepstack.rows[i], {-1, h.dim(2)}), h.dtype());
      // The zero row in front is what non-visual positions gather, so the sum leaves them
      // unchanged. The gathered [L, hidden] rows get a batch axis of 1 and are added alike to
      // every sequence of the batch.
      const Array table = arrays::concatenate({arrays::zeros({1, h.dim(2)}, h.dtype()), rows}, 0);
      h = arrays::add(h, arrays::expandDims(arrays::take(table, *source, 0), 0));
    }
  }
  h = static_cast<const VisionRMSNorm&>(*model().child("norm"))(h);
  return tied_ ? applyVisionEmbeddingAsLinear(*model().child("embed_tokens"), h)
               : applyVisionLinear(*this, "lm_head", h);
}

LMCommon::LMOutput LanguageModel::operator()(const Call& call, LMCommon::LanguageModel::Caches* cache,
                                             std::optional<LMCommon::LMOutput::State> state) const {
  LMCommon::LMOutput::State current = state ? std::move(*state) : LMCommon::LMOutput::State();
  // New pixels make the stored deltas stale. Clearing them keeps the continuation branch below
  // from being taken, so that the positions are worked out afresh.
  if (call.pixelValues) current.set(ropeDeltasKey(), std::optional<Array>());
  const std::optional<Array> stored = current.get(ropeDeltasKey());
  const std::optional<Array>& shaped = call.inputIds ? call.inputIds : call.inputEmbeddings;

  std::optional<Array> positions;
  // Positions from the caller win. A mask that is not two-dimensional also ends up here, even
  // without positions, and then the layers number the tokens themselves.
  if (call.positionIds || (call.mask && call.mask->ndim() != 2)) {
    positions = call.positionIds;
    if (positions && positions->ndim() == 2)
      positions = arrays::broadcastTo(arrays::expandDims(*positions, 0), {3, positions->dim(0), positions->dim(1)});
  } else if (cache && !cache->empty() && cacheOffset(cache) != 0 && stored && shaped) {
    // Continuation of a cached sequence: position = delta + cached length + index in this call.
    // With a delta of -60, 100 cached tokens and L = 2, all three axes get 40 and 41. Each
    // sequence of the batch may have its own delta.
    const std::int64_t B = shaped->dim(0), L = shaped->dim(1);
    const Array base = arrays::add(arrays::reshape(arrays::astype(*stored, arrays::Dtype::Int32), {-1, 1}),
                                   Array::scalar(static_cast<double>(cacheOffset(cache, true)), arrays::Dtype::Int32));
    const Array row = arrays::add(arrays::broadcastTo(base, {B, 1}), arrays::arange(0, L, 1, arrays::Dtype::Int32));
    positions = arrays::contiguous(arrays::broadcastTo(arrays::expandDims(row, 0), {3, B, L}));
  } else if (call.inputIds) {
    // Positions come from the ids and grids, even when embeddings are supplied as well. The deltas
    // found here are what the continuation branch reads in later calls.
    RopeIndex index = qwen3VLRopeIndex(*call.inputIds, call.imageGrids, call.videoGrids, tokens_.spatialMergeSize,
                                       {tokens_.image, tokens_.video, tokens_.visionStart}, call.mask, 0);
    positions = index.positionIds;
    current.set(ropeDeltasKey(), std::optional<Array>(index.ropeDeltas));
  } else if (cache && shaped && !stored) {
    // Embeddings alone, with no ids to locate images in, are numbered like plain text from the
    // cached length.
    const std::int64_t B = shaped->dim(0), L = shaped->dim(1);
    const Array row = arrays::arange(cacheOffset(cache), cacheOffset(cache) + L, 1, arrays::Dtype::Int32);
    positions = arrays::contiguous(arrays::broadcastTo(arrays::reshape(row, {1, 1, L}), {3, B, L}));
  }

  Array h;
  // If both are given, the embeddings are what runs and the ids have only served the positions.
  if (call.inputEmbeddings)
    h = *call.inputEmbeddings;
  else if (call.inputIds)
    h = model().embed(*call.inputIds);
  else
    throw std::invalid_argument("Either input ids or embeddings must be provided");
  return LMCommon::LMOutput(logits(std::move(h), cache, positions, call.deepstack), std::move(current));
}

}  // namespace LMVision::Qwen3VLLanguage
