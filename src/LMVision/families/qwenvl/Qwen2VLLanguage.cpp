/*
 * Builds and runs the text decoder for both model generations, reduced to one shared settings
 * record. A call to LanguageModel first settles the rotary positions, taken from the argument,
 * from the carried state, or from the cache offset plus a stored delta. DecoderModel then embeds
 * the tokens, or takes ready embeddings, and passes them through the layers with one mask and one
 * cache per layer. Each attention rotates queries and keys by three position streams when
 * positions are given, and by plain rotary positions otherwise. The returned state has to be
 * handed back on the next call, since it carries the delta.
 */
#include <LMVision/families/qwenvl/Qwen2VLLanguage.hpp>

#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/VisionLayers.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace LMVision::Qwen2VLLanguage {

using arrays::Array;

namespace {

// A template because the two text records are unrelated types that merely share these field names.
// Fields not copied here, such as the sliding window ones, have no effect on the decoder.
template <class Text>
TextSettings settingsOf(const Text& c) {
  TextSettings s;
  s.hiddenSize = c.hiddenSize;
  s.hiddenLayers = c.hiddenLayers;
  s.intermediateSize = c.intermediateSize;
  s.attentionHeads = c.attentionHeads;
  s.kvHeads = c.kvHeads;
  s.vocabularySize = c.vocabularySize;
  s.rmsNormEps = c.rmsNormEps;
  s.ropeTheta = c.ropeTheta;
  s.ropeTraditional = c.ropeTraditional;
  s.tieWordEmbeddings = c.tieWordEmbeddings;
  s.ropeScaling = c.ropeScaling;
  return s;
}

// Absent scaling, an absent key and a value that is not a list of integers all fall through to the
// same throw.
std::vector<std::int64_t> mropeSectionOf(const std::optional<LMCommon::RoPEScalingConfig>& scaling) {
  if (scaling)
    if (const auto it = scaling->find("mrope_section"); it != scaling->end())
      if (const auto ints = it->second.asInts()) return *ints;
  throw std::logic_error("rope_scaling['mrope_section'] must be an array of integers");
}

// D = hidden / heads; sizes no decoder can be built from are refused.
std::int64_t headWidth(const TextSettings& s) {
  // The sign tests come first so that short-circuiting keeps the remainders from dividing by zero.
  // Hidden size 1536 with 12 heads and 2 key/value heads passes: width 128, six query heads to
  // each key/value head. With 5 key/value heads it is refused, as 12 does not divide by 5. The
  // width must be even because rotation works on pairs of components.
  if (s.attentionHeads <= 0 || s.kvHeads <= 0 || s.attentionHeads % s.kvHeads != 0 || s.hiddenSize <= 0 ||
      s.hiddenSize % s.attentionHeads != 0 || (s.hiddenSize / s.attentionHeads) % 2 != 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "text configuration: hidden_size " + std::to_string(s.hiddenSize) + ", num_attention_heads " +
        std::to_string(s.attentionHeads) + " and num_key_value_heads " + std::to_string(s.kvHeads) +
        " give no even head width shared by whole key/value groups");
  return s.hiddenSize / s.attentionHeads;
}

}  // namespace

TextSettings TextSettings::of(const Qwen2VLConfiguration::TextConfiguration& c) { return settingsOf(c); }
TextSettings TextSettings::of(const Qwen25VLConfiguration::TextConfiguration& c) { return settingsOf(c); }

// scale_ and rope_ are computed from headDim_, and members are initialised in the order the class
// declares them, so headDim_ must stay declared before both.
Attention::Attention(const TextSettings& s)
    : heads_(s.attentionHeads),
      kvHeads_(s.kvHeads),
      headDim_(headWidth(s)),
      scale_(std::pow(static_cast<float>(headDim_), -0.5f)),
      mropeSection_(mropeSectionOf(s.ropeScaling)),
      rope_(std::make_shared<LMCommon::RoPE>(static_cast<int>(headDim_), s.ropeTraditional, s.ropeTheta, 1.0f)) {
  std::vector<float> inverse;
  // One inverse frequency per pair of components, theta^(-i/D). With D = 128 and theta 1000000
  // this gives 64 entries: the first is 1, and the one for i = 64 is 0.001.
  for (std::int64_t i = 0; i < headDim_; i += 2)
    inverse.push_back(1.0f / std::pow(s.ropeTheta, static_cast<float>(i) / static_cast<float>(headDim_)));
  invFreq_ = Array(inverse, {static_cast<std::int64_t>(inverse.size())});
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(s.hiddenSize, heads_ * headDim_, true));
  // Keys and values are projected to kvHeads_ heads only, which may be fewer than the query heads
  // that share them.
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(s.hiddenSize, kvHeads_ * headDim_, true));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(s.hiddenSize, kvHeads_ * headDim_, true));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * headDim_, s.hiddenSize, false));
  setChild("rotary_emb", rope_);
}

// Takes positions [3, B, L] and returns cosine and sine tables [B, L, D]. The D/2 angles are
// divided into consecutive sections, each read from one position stream. With D/2 = 64 and
// sections 16, 24, 24, angles 0-15 come from stream 0, 16-39 from stream 1 and 40-63 from stream
// 2.
std::pair<Array, Array> Attention::multimodalRotaryEmbedding(const Array& positionIds) const {
  const std::int64_t half = invFreq_.dim(0);
  // [3, B, L, 1] x [D/2] -> [3, B, L, D/2]: stream r's angle table.
  const Array freqs =
      arrays::multiply(arrays::expandDims(arrays::astype(positionIds, arrays::Dtype::Float32), -1), invFreq_);
  // Picks stream r and its angles from..to-1, dropping the stream axis so that the pieces can be
  // joined along the last one.
  auto stream = [&](std::int64_t r, std::int64_t from, std::int64_t to) {
    return arrays::sliceAxis(arrays::squeeze(arrays::sliceAxis(freqs, 0, r, r + 1), 0), -1, from, to);
  };
  std::vector<Array> pieces;
  // Section ends are clamped to the D/2 angles that exist. An empty section list gives every angle
  // to stream 0.
  std::int64_t start = std::min(half, mropeSection_.empty() ? half : mropeSection_[0]);
  pieces.push_back(stream(0, 0, start));
  for (std::size_t i = 1; i < mropeSection_.size() && start < half; ++i) {
    const std::int64_t end = std::min(half, start + mropeSection_[i]);
    // There are only three streams, so any section after the third keeps using stream 2.
    pieces.push_back(stream(static_cast<std::int64_t>(std::min<std::size_t>(i, 2)), start, end));
    start = end;
  }
  // Sections that add up to less than D/2 would leave the table too narrow to multiply with the
  // heads; stream 0 fills the rest. Sections 16, 24 with D/2 = 64 leave angles 40-63 to it.
  if (start < half) pieces.push_back(stream(0, start, half));
  const Array combined = arrays::concatenate(pieces, -1);
  // Doubled to the full head width, so components j and j + D/2 share an angle, the pairing that
  // the rotateHalf formula needs.
  const Array emb = arrays::concatenate({combined, combined}, -1);
  return {arrays::cos(emb), arrays::sin(emb)};
}

Array Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                            const std::optional<Array>& positionIds) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // Splits the last axis into heads and moves them ahead of the sequence: [B, L, count * D]
  // becomes [B, count, L, D].
  auto heads = [&](const Array& a, std::int64_t count) {
    return arrays::transpose(arrays::reshape(a, {B, L, count, headDim_}), {0, 2, 1, 3});
  };
  Array q = heads(applyVisionLinear(*this, "q_proj", x), heads_);
  Array k = heads(applyVisionLinear(*this, "k_proj", x), kvHeads_);
  const Array v = heads(applyVisionLinear(*this, "v_proj", x), kvHeads_);
  if (positionIds) {
    auto [cos, sin] = multimodalRotaryEmbedding(*positionIds);
    // [B, 1, L, D]: one table per row, shared by the heads.
    cos = arrays::expandDims(cos, 1);
    sin = arrays::expandDims(sin, 1);
    // The tables are Float32, so the result is cast back to keep a lower-precision input from
    // being widened from here on.
    q = arrays::astype(arrays::add(arrays::multiply(q, cos), arrays::multiply(QwenVL::rotateHalf(q), sin)), x.dtype());
    k = arrays::astype(arrays::add(arrays::multiply(k, cos), arrays::multiply(QwenVL::rotateHalf(k), sin)), x.dtype());
  } else {
    // Without explicit positions the cache supplies the starting offset. Both rotations must come
    // before attentionWithCacheUpdate, which changes the cache; otherwise queries and keys would
    // be placed at different positions.
    q = LMCommon::applyRotaryPosition(*rope_, q, cache);
    k = LMCommon::applyRotaryPosition(*rope_, k, cache);
  }
  Array out = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale_, mask);
  out = arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, heads_ * headDim_});
  return applyVisionLinear(*this, "o_proj", out);
}

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(dimensions, hiddenDimensions, bias));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(hiddenDimensions, dimensions, bias));
}

// The SiLU of one projection scales the other element by element, and the product is projected
// back to the input width, so the result can be added to the residual.
Array MLP::operator()(const Array& x) const {
  return applyVisionLinear(
      *this, "down_proj",
      arrays::multiply(arrays::silu(applyVisionLinear(*this, "gate_proj", x)), applyVisionLinear(*this, "up_proj", x)));
}

DecoderLayer::DecoderLayer(const TextSettings& s) {
  setChild("self_attn", std::make_shared<Attention>(s));
  setChild("mlp", std::make_shared<MLP>(s.hiddenSize, s.intermediateSize, false));
  setChild("input_layernorm", std::make_shared<VisionRMSNorm>(s.hiddenSize, s.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<VisionRMSNorm>(s.hiddenSize, s.rmsNormEps));
}

Array DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                               const std::optional<Array>& positionIds) const {
  // The casts are unchecked: each child must keep the type the constructor registered under that
  // name.
  const auto& attention = static_cast<const Attention&>(*child("self_attn"));
  const auto& inputNorm = static_cast<const VisionRMSNorm&>(*child("input_layernorm"));
  const auto& postNorm = static_cast<const VisionRMSNorm&>(*child("post_attention_layernorm"));
  // Norms are applied to the input of each step, not to its sum, so the residual path itself stays
  // unnormalised until the model's final norm.
  const Array h = arrays::add(x, attention(inputNorm(x), mask, cache, positionIds));
  return arrays::add(h, static_cast<const MLP&>(*child("mlp"))(postNorm(h)));
}

DecoderModel::DecoderModel(const TextSettings& s) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(s.vocabularySize, s.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < s.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(s));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<VisionRMSNorm>(s.hiddenSize, s.rmsNormEps));
}

Array DecoderModel::embed(const Array& ids) const { return applyVisionEmbedding(*child("embed_tokens"), ids); }

Array DecoderModel::operator()(const std::optional<Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                               const std::optional<Array>& inputEmbedding,
                               const std::optional<Array>& positionIds) const {
  if (!inputs && !inputEmbedding) throw std::logic_error("one of inputs or inputEmbedding must be non-nil");
  // Ready embeddings win when both inputs are given; the token ids are then not embedded.
  Array h = inputEmbedding ? *inputEmbedding : embed(*inputs);
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  // One mask serves all layers and is built from the first cache alone, so the caches must be in
  // step. It has to be made before the loop, because the layers advance the caches as they run.
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const auto& layers = children("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // A layer beyond the end of the cache list runs without a cache.
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const DecoderLayer&>(*layers[i])(h, mask, layerCache, positionIds);
  }
  return static_cast<const VisionRMSNorm&>(*child("norm"))(h);
}

LanguageModel::LanguageModel(const TextSettings& s, StateKeys keys)
    : keys_(std::move(keys)),
      tieWordEmbeddings_(s.tieWordEmbeddings),
      kvHeads_(static_cast<std::size_t>(s.hiddenLayers), s.kvHeads) {
  setChild("model", std::make_shared<DecoderModel>(s));
  // With tied embeddings no output head is registered; the call operator reuses the token
  // embedding matrix for the logits instead.
  if (!tieWordEmbeddings_)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(s.hiddenSize, s.vocabularySize, false));
}

const DecoderModel& LanguageModel::model() const { return static_cast<const DecoderModel&>(*child("model")); }

LMCommon::LMOutput LanguageModel::operator()(const std::optional<Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                                             std::optional<LMCommon::LMOutput::State> state,
                                             const std::optional<Array>& inputEmbedding,
                                             const std::optional<Array>& positionIds) const {
  LMCommon::LMOutput::State current = state ? std::move(*state) : LMCommon::LMOutput::State();
  std::optional<Array> positions = positionIds;
  // Stored positions serve a single call. They are cleared even when an explicit argument takes
  // precedence, so that positions made for one input cannot be applied to the next.
  if (const auto stored = current.get(keys_.positionIds)) {
    if (!positions) positions = *stored;
    current.set(keys_.positionIds, std::optional<Array>());
  }
  // Continues the numbering of a cached sequence. If no delta is stored either, positions stays
  // empty and attention falls back to plain rotary positions.
  if (!positions && cache) {
    const std::optional<Array>& shaped = inputs ? inputs : inputEmbedding;
    if (const auto deltas = current.get(keys_.ropeDeltas); deltas && shaped) {
      const Array& tokens = shaped->ndim() == 1 ? arrays::expandDims(*shaped, 0) : *shaped;
      const std::int64_t B = tokens.dim(0), L = tokens.dim(1);
      // Read before the model runs, so it counts the tokens cached by earlier calls and not the
      // ones in this call.
      const std::int64_t offset = cache->empty() ? 0 : cache->back()->offset();
      // base [B, 1] = offset + delta (a delta of one entry serves every row).
      const Array base = arrays::add(arrays::reshape(arrays::astype(*deltas, arrays::Dtype::Int32), {-1, 1}),
                                     Array::scalar(static_cast<double>(offset), arrays::Dtype::Int32));
      // With offset 10, delta -4 and L = 3, the row is 6, 7, 8.
      const Array row = arrays::add(arrays::broadcastTo(base, {B, 1}), arrays::arange(0, L, 1, arrays::Dtype::Int32));
      // New tokens get the same position in all three streams.
      positions = arrays::contiguous(arrays::broadcastTo(arrays::expandDims(row, 0), {3, B, L}));
    }
  }
  const Array hidden = model()(inputs, cache, inputEmbedding, positions);
  Array logits = tieWordEmbeddings_ ? applyVisionEmbeddingAsLinear(*model().child("embed_tokens"), hidden)
                                    : applyVisionLinear(*this, "lm_head", hidden);
  return LMCommon::LMOutput(std::move(logits), std::move(current));
}

}  // namespace LMVision::Qwen2VLLanguage
