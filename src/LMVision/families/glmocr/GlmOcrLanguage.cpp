/*
 * Runs token ids or ready-made embeddings through a stack of decoder layers and turns the final
 * hidden states into vocabulary logits. LanguageModel settles the positions first, from the call,
 * the state or the cache offset, and hands them to TextModel. TextModel computes one cosine and
 * sine table and one mask and shares them with each layer, while the caches are handed out layer
 * by layer. The offset of the first cache stands for the whole stack, so the caches have to
 * advance together. The state passes through unchanged, so the next call can go on from it.
 */
#include <LMVision/families/glmocr/GlmOcrLanguage.hpp>

#include <LMVision/VisionLayers.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace LMVision::GlmOcrLanguage {

using arrays::Array;
using arrays::Dtype;

namespace {

// Gives null for a missing list, an empty list or a null first entry, so callers test one pointer
// and take null as offset 0.
LMCommon::KVCache* firstCache(LMCommon::LanguageModel::Caches* cache) {
  return cache && !cache->empty() ? (*cache)[0].get() : nullptr;
}

// [1, L] int32 positions offset ..< offset + L.
Array positionRow(std::int64_t offset, std::int64_t length) {
  // The end is exclusive yet must itself fit, so the largest position handed out is one below the
  // int32 maximum. Doubles hold this range exactly, so the arange bounds lose nothing.
  if (offset < 0 || offset + length > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("positions " + std::to_string(offset) + " ..< " + std::to_string(offset + length) +
                            " do not fit in 32 bits");
  return arrays::reshape(
      arrays::arange(static_cast<double>(offset), static_cast<double>(offset + length), 1.0, Dtype::Int32),
      {1, length});
}

// (−x[2j+1], x[2j]) for every pair.
Array rotateEveryTwo(const Array& x) {
  const std::int64_t last = x.dim(-1);
  const Array even = arrays::sliceAxis(x, -1, 0, last, 2);
  const Array odd = arrays::sliceAxis(x, -1, 1, last, 2);
  // Stacking on a new last axis and flattening it again interleaves the two: (1, 2, 3, 4) gives
  // even (1, 3) and odd (2, 4), and the result is (−2, 1, −4, 3). The last axis must have even
  // length for the slices to match.
  return arrays::reshape(arrays::stack({arrays::negative(odd), even}, -1), x.shape());
}

// c0, c0, c1, c1, … from the first half of the last axis.
Array pairwiseRepeat(const Array& table) {
  // The table arrives with its angles written twice, so the second half holds nothing new. (a, b,
  // a, b) is cut to (a, b) and widened to (a, a, b, b), which lines each value up with the two
  // neighbouring features it turns.
  const std::int64_t half = table.dim(-1) / 2;
  const Array first = arrays::sliceAxis(table, -1, 0, half);
  arrays::Shape shape = first.shape();
  shape.back() *= 2;
  return arrays::reshape(arrays::repeat(arrays::expandDims(first, -1), 2, -1), shape);
}

}  // namespace

RotaryEmbedding::RotaryEmbedding(const GlmOcrConfiguration::TextConfiguration& text)
    : dimensions_(text.rotaryDimensions()) {
  std::int64_t sum = 0;
  const auto& sections = text.ropeParameters.mropeSection;
  // Sections of 2, 3 and 3 give the cuts 2 and 5. The last section needs no cut, because the final
  // chunk runs to the end of the frequencies.
  for (std::size_t i = 0; i + 1 < sections.size(); ++i) splitIndices_.push_back(sum += sections[i]);
  std::vector<float> inverse;
  const float theta = text.ropeParameters.ropeTheta();
  // One frequency per feature pair: 8 dimensions and a theta of 10000 give 1, 0.1, 0.01 and 0.001.
  for (std::int64_t i = 0; i < dimensions_; i += 2)
    inverse.push_back(1.0f / std::pow(theta, static_cast<float>(i) / static_cast<float>(dimensions_)));
  invFreq_ = Array(inverse, {static_cast<std::int64_t>(inverse.size())});
}

// Angles are computed for all streams at all frequencies, then each frequency band keeps those of
// one stream. With the cuts 2 and 5 and 8 frequencies, bands 0–1, 2–4 and 5–7 take streams 0, 1
// and 2.
std::pair<Array, Array> RotaryEmbedding::operator()(const Array& x, const Array& positionIds) const {
  const std::int64_t half = invFreq_.dim(0);
  // [3, B, L, dim/2]: every stream's angles.
  const Array freqs = arrays::multiply(arrays::expandDims(arrays::astype(positionIds, Dtype::Float32), -1), invFreq_);
  std::vector<Array> chunks;
  std::int64_t start = 0;
  for (std::size_t i = 0; i <= splitIndices_.size(); ++i) {
    // The clamp keeps the cuts in order and within the frequency count, so sections that add up to
    // too much cannot slice past the end. A band left empty by it is skipped.
    const std::int64_t end = i < splitIndices_.size() ? std::clamp(splitIndices_[i], start, half) : half;
    const std::int64_t stream = static_cast<std::int64_t>(i % 3);
    if (end > start)
      chunks.push_back(
          arrays::sliceAxis(arrays::squeeze(arrays::sliceAxis(freqs, 0, stream, stream + 1), 0), -1, start, end));
    start = end;
  }
  const Array combined = arrays::concatenate(chunks, -1);
  // applyMultimodalRotaryEmbedding reads the values from the first copy only, but halves the width
  // to find it, so the doubling must stay.
  const Array emb = arrays::concatenate({combined, combined}, -1);
  // The angles stay in float32 up to here, since large positions would lose precision in a
  // narrower type; the finished tables alone take x's type.
  return {arrays::astype(arrays::cos(emb), x.dtype()), arrays::astype(arrays::sin(emb), x.dtype())};
}

std::pair<Array, Array> applyMultimodalRotaryEmbedding(const Array& q, const Array& k, const Array& cos,
                                                       const Array& sin) {
  // The new axis 1 has length 1 and broadcasts over the heads, so one table serves q and k even
  // when their head counts differ.
  const Array cos2 = pairwiseRepeat(arrays::expandDims(cos, 1));
  const Array sin2 = pairwiseRepeat(arrays::expandDims(sin, 1));
  const std::int64_t r = cos2.dim(-1);
  auto rotate = [&](const Array& x) {
    const Array turned = arrays::sliceAxis(x, -1, 0, r);
    // A pair (a, b) becomes (a·cos − b·sin, b·cos + a·sin).
    const Array rotated = arrays::add(arrays::multiply(turned, cos2), arrays::multiply(rotateEveryTwo(turned), sin2));
    if (r == x.dim(-1)) return arrays::astype(rotated, x.dtype());
    // With 128 features per head and a table 64 wide, features 64 to 127 are appended unturned.
    return arrays::concatenate({arrays::astype(rotated, x.dtype()), arrays::sliceAxis(x, -1, r, x.dim(-1))}, -1);
  };
  return {rotate(q), rotate(k)};
}

// The scale is 1/√headDim, so a head of 64 features gives 0.125. heads × headDim need not equal
// the hidden size, as o_proj maps the product back to it.
Attention::Attention(const GlmOcrConfiguration::TextConfiguration& t)
    : heads_(t.attentionHeads),
      kvHeads_(t.kvHeads),
      headDim_(t.headDim),
      scale_(std::pow(static_cast<float>(t.headDim), -0.5f)) {
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(t.hiddenSize, heads_ * headDim_, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(t.hiddenSize, kvHeads_ * headDim_, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(t.hiddenSize, kvHeads_ * headDim_, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * headDim_, t.hiddenSize, false));
}

Array Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                            const Array& cos, const Array& sin) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  auto heads = [&](const Array& a, std::int64_t count) {
    return arrays::transpose(arrays::reshape(a, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  // q and k are turned before the cache is involved, so keys are handed over with their positions
  // already applied. A later call must therefore continue the same position count. Values carry no
  // position.
  auto [q, k] = applyMultimodalRotaryEmbedding(heads(applyVisionLinear(*this, "q_proj", x), heads_),
                                               heads(applyVisionLinear(*this, "k_proj", x), kvHeads_), cos, sin);
  const Array v = heads(applyVisionLinear(*this, "v_proj", x), kvHeads_);
  Array out = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale_, mask);
  out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, heads_ * headDim_});
  return applyVisionLinear(*this, "o_proj", out);
}

MLP::MLP(std::int64_t hidden, std::int64_t intermediate) {
  setChild("gate_up_proj", std::make_shared<arrays::nn::Linear>(hidden, 2 * intermediate, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(intermediate, hidden, false));
}

Array MLP::operator()(const Array& x) const {
  const Array both = applyVisionLinear(*this, "gate_up_proj", x);
  const std::int64_t half = both.dim(-1) / 2;
  const Array gate = arrays::sliceAxis(both, -1, 0, half);
  const Array up = arrays::sliceAxis(both, -1, half, 2 * half);
  return applyVisionLinear(*this, "down_proj", arrays::multiply(arrays::silu(gate), up));
}

DecoderLayer::DecoderLayer(const GlmOcrConfiguration::TextConfiguration& t) {
  setChild("self_attn", std::make_shared<Attention>(t));
  setChild("mlp", std::make_shared<MLP>(t.hiddenSize, t.intermediateSize));
  for (const char* norm :
       {"input_layernorm", "post_self_attn_layernorm", "post_attention_layernorm", "post_mlp_layernorm"})
    setChild(norm, std::make_shared<VisionRMSNorm>(t.hiddenSize, t.rmsNormEps()));
}

// Despite its name, post_attention_layernorm is the norm ahead of the MLP. The sub-block outputs
// go through post_self_attn_layernorm and post_mlp_layernorm before they are added, so the
// residual path itself is not normalised.
Array DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                               const Array& cos, const Array& sin) const {
  auto norm = [&](const char* name, const Array& a) { return static_cast<const VisionRMSNorm&>(*child(name))(a); };
  const auto& attention = static_cast<const Attention&>(*child("self_attn"));
  const auto& mlp = static_cast<const MLP&>(*child("mlp"));
  const Array h =
      arrays::add(x, norm("post_self_attn_layernorm", attention(norm("input_layernorm", x), mask, cache, cos, sin)));
  return arrays::add(h, norm("post_mlp_layernorm", mlp(norm("post_attention_layernorm", h))));
}

TextModel::TextModel(const GlmOcrConfiguration::TextConfiguration& t) : rotary_(t) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(t.vocabularySize, t.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < t.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(t));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<VisionRMSNorm>(t.hiddenSize, t.rmsNormEps()));
}

Array TextModel::embed(const Array& ids) const { return applyVisionEmbedding(*child("embed_tokens"), ids); }

Array TextModel::operator()(const std::optional<Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                            const std::optional<Array>& inputEmbedding, const std::optional<Array>& positionIds) const {
  if (!inputs && !inputEmbedding) throw std::logic_error("one of inputs or inputEmbedding must be non-nil");
  // Embeddings win when both are given, and the ids are then ignored.
  Array h = inputEmbedding ? *inputEmbedding : embed(*inputs);
  LMCommon::KVCache* first = firstCache(cache);
  Array positions = positionIds ? *positionIds : Array();
  if (!positionIds) {
    const std::int64_t offset = first ? first->offset() : 0;
    const std::int64_t L = h.dim(h.ndim() - 2);
    // A batch axis of 1 is enough here, as the resulting tables broadcast over the rows of h.
    positions = arrays::broadcastTo(arrays::expandDims(positionRow(offset, L), 0), {3, 1, L});
  }
  const auto [cos, sin] = rotary_(h, positions);
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const auto& layers = children("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Layers past the end of a short cache list run without a cache.
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const DecoderLayer&>(*layers[i])(h, mask, layerCache, cos, sin);
  }
  return static_cast<const VisionRMSNorm&>(*child("norm"))(h);
}

LanguageModel::LanguageModel(const GlmOcrConfiguration::TextConfiguration& t)
    : tieWordEmbeddings_(t.tieWordEmbeddings()), kvHeads_(static_cast<std::size_t>(t.hiddenLayers), t.kvHeads) {
  setChild("model", std::make_shared<TextModel>(t));
  if (!tieWordEmbeddings_)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(t.hiddenSize, t.vocabularySize, false));
}

const TextModel& LanguageModel::model() const { return static_cast<const TextModel&>(*child("model")); }

Array LanguageModel::logits(const Array& hidden) const {
  // With tied weights the constructor adds no "lm_head" child, so this choice has to follow the
  // same flag.
  return tieWordEmbeddings_ ? applyVisionEmbeddingAsLinear(*model().child("embed_tokens"), hidden)
                            : applyVisionLinear(*this, "lm_head", hidden);
}

LMCommon::LMOutput LanguageModel::operator()(const std::optional<Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                                             std::optional<LMCommon::LMOutput::State> state,
                                             const std::optional<Array>& inputEmbedding,
                                             const std::optional<Array>& positionIds) const {
  LMCommon::LMOutput::State current = state ? std::move(*state) : LMCommon::LMOutput::State();
  LMCommon::KVCache* first = firstCache(cache);
  const std::int64_t offset = first ? first->offset() : 0;
  const std::int64_t L = inputEmbedding ? inputEmbedding->dim(inputEmbedding->ndim() - 2)
                         : inputs       ? inputs->dim(inputs->ndim() - 1)
                                        : 0;
  std::optional<Array> positions = positionIds;
  if (!positions) {
    // The table is indexed by absolute cache offset, so it serves only while it reaches offset +
    // L. After a 9-token prompt, a one-token call at offset 9 needs length 10 and falls through to
    // the delta; a delta of −3 then puts the token at position 6 in all three streams.
    if (const auto stored = current.get(precomputedPositionIdsKey()); stored && stored->dim(2) >= offset + L) {
      positions = arrays::sliceAxis(*stored, 2, offset, offset + L);
    } else if (const auto deltas = current.get(ropeDeltasKey())) {
      const std::int64_t B = inputEmbedding ? inputEmbedding->dim(0) : inputs ? inputs->dim(0) : 1;
      const Array rows =
          arrays::add(arrays::broadcastTo(positionRow(offset, L), {B, L}), arrays::astype(*deltas, Dtype::Int32));
      positions = arrays::contiguous(arrays::broadcastTo(arrays::expandDims(rows, 0), {3, B, L}));
    }
  }
  // The positions may still be absent here, and TextModel then counts from the cache offset.
  return LMCommon::LMOutput(logits(model()(inputs, cache, inputEmbedding, positions)), std::move(current));
}

}  // namespace LMVision::GlmOcrLanguage
