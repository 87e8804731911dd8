/*
 * Runs one attention layer that either computes its own keys and values or reads those handed over
 * by another layer. The constructor settles which projections exist, and the call must match it: a
 * KV-shared layer has no key projection and needs `sharedKV`. Own keys and values go through the
 * cache when there is one, plain or quantized, and both kinds end up in one Gemma4SharedKVState
 * that the attention step reads. That state is returned with the output and the position offset,
 * so a caller can pass both to a later layer.
 */
#include <LMText/families/gemma/Gemma4Attention.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <stdexcept>

namespace LMText {

using arrays::Array;
using LMCommon::Gemma4SharedKVState;

namespace {

// Missing biases are stored as an empty Array; gemma4QuantizedArray turns that back into nullopt,
// so the two helpers must agree on this marker.
LMCommon::Gemma4SharedKVState::QuantizedTriple gemma4Triple(const LMCommon::QuantizedArray& q) {
  return {q.data, q.scales, q.biases ? *q.biases : Array()};
}

LMCommon::QuantizedArray gemma4QuantizedArray(const Gemma4SharedKVState::QuantizedTriple& t) {
  return {t.packed, t.scales, t.biases.valid() ? std::optional<Array>(t.biases) : std::nullopt};
}

// An explicit mask wider than the keys keeps its first `keys` columns.
LMCommon::AttentionMaskMode gemma4FittedMask(const LMCommon::AttentionMaskMode& mask, std::int64_t keys) {
  if (const Array* array = mask.arrayValue(); array && array->dim(-1) != keys)
    return LMCommon::AttentionMaskMode::array(arrays::sliceAxis(*array, array->ndim() - 1, 0, keys));
  return mask;
}

}  // namespace

// The empty Array stands for the weight, so the norm only rescales and has nothing to load.
Array RMSNormNoScale::operator()(const Array& x) const { return arrays::fast::rmsNorm(x, Array(), eps_); }

Gemma4Attention::Gemma4Attention(const Gemma4TextConfiguration& c, const std::vector<std::string>& types,
                                 std::int64_t layerIdx, bool forceKvShared)
    : layerIdx_(layerIdx),
      settings_(Gemma4LayerSettings::of(c, types, layerIdx)),
      heads_(c.numAttentionHeads),
      eps_(c.rmsNormEps) {
  // Has to happen before the children are made, since the flag decides whether k_proj, k_norm and
  // v_proj exist at all.
  if (forceKvShared) settings_.isKvShared = true;
  // The key/value width may be smaller than the query width: 2 key/value heads of size 64 give
  // 128, while 8 query heads give 512.
  const std::int64_t d = settings_.headDim, kvWidth = settings_.kvHeads * d;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, heads_ * d, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * d, c.hiddenSize, false));
  setChild("q_norm", std::make_shared<RMSNorm>(d, c.rmsNormEps));
  setChild("v_norm", std::make_shared<RMSNormNoScale>(c.rmsNormEps));
  if (!settings_.isKvShared) {
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
    setChild("k_norm", std::make_shared<RMSNorm>(d, c.rmsNormEps));
    if (!settings_.usesKeysAsValues)
      setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  }
  const int dims = static_cast<int>(d);
  // Sliding and full layers rotate with different bases, and only full layers use the partial
  // rotary factor. Shared keys arrive already rotated, so they fit only a layer whose queries
  // rotate the same way.
  if (settings_.isSliding) {
    rope_ = LMCommon::initializeRope(dims, c.slidingRopeTheta, false, std::nullopt, std::nullopt);
  } else {
    const LMCommon::RoPEScalingConfig proportional{
        {"type", LMCommon::StringOrNumber::string("proportional")},
        {"partial_rotary_factor", LMCommon::StringOrNumber::floating(c.fullPartialRotaryFactor)}};
    rope_ = LMCommon::initializeRope(dims, c.fullRopeTheta, false, proportional, std::nullopt);
  }
}

Gemma4AttentionResult Gemma4Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                                  LMCommon::KVCache* cache, const Gemma4SharedKVState* sharedKV,
                                                  const std::optional<LMCommon::RoPEOffset>& positionOffset) const {
  const std::int64_t B = x.dim(0), L = x.dim(1), d = settings_.headDim, kvHeads = settings_.kvHeads;
  const auto& queryNorm = static_cast<const RMSNorm&>(*child("q_norm"));
  Array queries = queryNorm(arrays::reshape(applyLinear(*this, "q_proj", x), {B, L, heads_, d}));

  // The offset is read before the cache takes this step's positions.
  std::optional<LMCommon::RoPEOffset> offset = positionOffset;
  // An offset given by the caller wins over the cache's. With neither, the rotation receives
  // nullopt.
  if (!offset && cache) offset = cache->positionOffset();

  std::optional<Gemma4SharedKVState> own;
  if (!sharedKV) {
    if (settings_.isKvShared)
      throw std::runtime_error("Gemma4Attention layer " + std::to_string(layerIdx_) +
                               " computed its own K/V but has no k_proj/k_norm; KV-shared layers must be passed "
                               "`sharedKV`.");
    const Array raw = arrays::reshape(applyLinear(*this, "k_proj", x), {B, L, kvHeads, d});
    const auto& keyNorm = static_cast<const RMSNorm&>(*child("k_norm"));
    // Heads move ahead of positions before the rotation, giving [B, kvHeads, L, d], the layout the
    // caches and the attention call also receive.
    const Array keys = LMCommon::applyRotaryPosition(*rope_, arrays::transpose(keyNorm(raw), {0, 2, 1, 3}), offset);
    // Full layers without a value projection use the raw key projection
    // (before its norm and rotation) as values. Values are never rotated.
    const auto& valueNorm = static_cast<const RMSNormNoScale&>(*child("v_norm"));
    const Array projected =
        !settings_.usesKeysAsValues ? arrays::reshape(applyLinear(*this, "v_proj", x), {B, L, kvHeads, d}) : raw;
    const Array values = arrays::transpose(valueNorm(projected), {0, 2, 1, 3});
    // Tested before the plain cache branch, because a quantized cache is also a non-null KVCache.
    // The cast of a null cache gives null, so a call without a cache reaches the last branch.
    if (auto* quantized = dynamic_cast<LMCommon::QuantizedKVCacheProtocol*>(cache)) {
      auto [qk, qv] = quantized->updateQuantized(keys, values);
      own = Gemma4SharedKVState::quantized(gemma4Triple(qk), gemma4Triple(qv), static_cast<int>(quantized->groupSize()),
                                           static_cast<int>(quantized->bits()),
                                           static_cast<arrays::QuantizationMode>(quantized->mode()));
    } else if (cache) {
      auto [k, v] = cache->update(keys, values);
      own = Gemma4SharedKVState::regular(k, v);
    } else {
      own = Gemma4SharedKVState::regular(keys, values);
    }
    // From here on, own and borrowed states are read through the same pointer; `own` outlives
    // every use of it in this call.
    sharedKV = &*own;
  }

  // Uses the offset that own keys were rotated with, so relative positions stay right although the
  // cache has since been updated.
  queries = LMCommon::applyRotaryPosition(*rope_, arrays::transpose(queries, {0, 2, 1, 3}), offset);
  // Fitted only now, because the key length is known after the cache update. A mask of 10 columns
  // over 8 keys keeps columns 0 to 7.
  const LMCommon::AttentionMaskMode fitted = gemma4FittedMask(mask, sharedKV->sequenceLength());
  Array output;
  if (const auto* regular = sharedKV->asRegular()) {
    // The scale is 1 rather than the usual 1/√d, since queries and keys have already been through
    // their RMS norms.
    output = arrays::fast::scaledDotProductAttention(queries, regular->keys, regular->values, 1.0f,
                                                     LMCommon::fastAttentionMask(fitted));
  } else {
    const auto& q = *sharedKV->asQuantized();
    output = LMCommon::quantizedScaledDotProductAttention(queries, gemma4QuantizedArray(q.keys),
                                                          gemma4QuantizedArray(q.values), 1.0f, fitted, q.groupSize,
                                                          q.bits, static_cast<LMCommon::QuantizationMode>(q.mode));
  }
  // Joins the heads again: [B, heads, L, d] becomes [B, L, heads · d], the input width of o_proj.
  output = applyLinear(*this, "o_proj", arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1}));
  return {output, own ? *own : *sharedKV, offset};
}

}  // namespace LMText
