/*
 * Computes attention in which each token is reduced to one low-rank latent and one rotary key that
 * the heads share. The call operator builds queries, splits them into a position-free and a rotary
 * part, rotates the rotary parts, and passes the pieces to one of two routes chosen by the layout.
 * One route expands the latent into keys and values for each head before caching; the other caches
 * the latent itself and moves the queries into its space. Both return [B, heads, T, value width],
 * so the output projection is common. Rotation must come before either route, because the routes
 * are what update the cache.
 */
#include <LMText/families/latent/LatentAttention.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/families/latent/MultiLinear.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/QuantizationMode.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace LMText {

using arrays::Array;

// The base is headDim^-0.5, so a head width of 64 gives 0.125. With "mscale_all_dim" 1 and
// "factor" 40, mscale is 0.1 × ln 40 + 1 ≈ 1.369 and the result is 0.125 × 1.369² ≈ 0.234. It is
// squared because it stands for a magnitude on both the query and the key, whose product is being
// scaled.
float latentAttentionScale(std::int64_t headDim, const std::optional<LMCommon::RoPEScalingConfig>& scaling) {
  float scale = static_cast<float>(std::pow(static_cast<double>(headDim), -0.5));
  if (!scaling || scaling->empty()) return scale;
  auto number = [&](const char* key) -> std::optional<float> {
    const auto found = scaling->find(key);
    if (found == scaling->end()) return std::nullopt;
    return found->second.asFloat();
  };
  const std::optional<float> m = number("mscale_all_dim"), f = number("factor");
  // A missing setting leaves the plain scale. Writing the comparison as a negation also turns away
  // a NaN factor, which would otherwise reach the logarithm.
  if (!m || *m == 0.0f || !f || !(*f > 1.0f)) return scale;
  const float mscale = 0.1f * *m * std::log(*f) + 1.0f;
  return scale * mscale * mscale;
}

// The child names are the weight names that a checkpoint is matched against, and the two forms
// register different ones: "embed_q" and "unembed_out" when absorbed, "kv_b_proj" otherwise.
// Weights must therefore be in the layout's form before they are loaded.
LatentAttention::LatentAttention(const LatentAttentionLayout& layout) : layout_(layout) {
  const std::int64_t H = layout.hiddenSize, N = layout.heads, C = layout.latentRank, R = layout.ropeDims;
  const std::int64_t P = layout.positionFree, Dv = layout.valueDims, D = P + R;
  if (layout.queryRank) {
    setChild("q_a_proj", std::make_shared<arrays::nn::Linear>(H, *layout.queryRank, layout.bias));
    setChild("q_a_layernorm", std::make_shared<RMSNorm>(*layout.queryRank, layout.latentNormEps));
    setChild("q_b_proj", std::make_shared<arrays::nn::Linear>(*layout.queryRank, N * D, false));
  } else {
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, N * D, false));
  }
  // One projection yields the latent (C) and the shared rotary key (R) side by side. Only the
  // first C channels go through the norm, which is why it is C wide.
  setChild("kv_a_proj_with_mqa", std::make_shared<arrays::nn::Linear>(H, C + R, layout.bias));
  setChild("kv_a_layernorm", std::make_shared<RMSNorm>(C, layout.latentNormEps));
  if (layout.absorbed) {
    setChild("embed_q", std::make_shared<MultiLinear>(P, C, N));
    setChild("unembed_out", std::make_shared<MultiLinear>(C, Dv, N));
  } else {
    setChild("kv_b_proj", std::make_shared<arrays::nn::Linear>(C, N * (P + Dv), false));
  }
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(N * Dv, H, layout.bias));
}

// The -1 resolves to the position-free plus rotary width, since both routes end in heads × that
// width. The transpose puts heads before positions.
Array LatentAttention::queries(const Array& x) const {
  const std::int64_t B = x.dim(0), T = x.dim(1);
  const Array q = layout_.queryRank ? applyLinear(*this, "q_b_proj",
                                                  normChild(*this, "q_a_layernorm", applyLinear(*this, "q_a_proj", x)))
                                    : applyLinear(*this, "q_proj", x);
  return arrays::transpose(arrays::reshape(q, {B, T, layout_.heads, -1}), {0, 2, 1, 3});
}

Array LatentAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), T = x.dim(1), C = layout_.latentRank, R = layout_.ropeDims;
  // The split takes indices, not a count: cutting at positionFree leaves q[0] with the
  // position-free channels and q[1] with the remaining rotary ones.
  const std::vector<Array> q = arrays::split(queries(x), std::vector<std::int64_t>{layout_.positionFree}, -1);
  const std::vector<Array> c =
      arrays::split(applyLinear(*this, "kv_a_proj_with_mqa", x), std::vector<std::int64_t>{C}, -1);
  // The key gets a head axis of size 1, [B, 1, T, R], so it has the same axis order as the queries
  // when rotated.
  const Array kPe = arrays::transpose(arrays::reshape(c[1], {B, T, 1, R}), {0, 2, 1, 3});
  const Array latent = normChild(*this, "kv_a_layernorm", c[0]);
  // The query and the key are rotated against the same cache state. Updating the cache between
  // these two calls would let them see different states.
  const Array qPe = LMCommon::applyRotaryPosition(*layout_.rope, q[1], cache);
  const Array kRotated = LMCommon::applyRotaryPosition(*layout_.rope, kPe, cache);
  const Array o = layout_.absorbed ? absorbed(q[0], qPe, latent, kRotated, mask, cache)
                                   : decompressed(q[0], qPe, latent, kRotated, mask, cache);
  // o [B, heads, T, value width].
  return applyLinear(*this, "o_proj", arrays::reshape(arrays::transpose(o, {0, 2, 1, 3}), {B, T, -1}));
}

Array LatentAttention::decompressed(const Array& qNope, const Array& qPe, const Array& latent, const Array& kPe,
                                    const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
  const std::int64_t B = latent.dim(0), T = latent.dim(1), N = layout_.heads;
  // Each head's slice is P + value width wide. The cut that follows leaves the position-free key
  // in parts[0] and the value in parts[1].
  const Array kv =
      arrays::transpose(arrays::reshape(applyLinear(*this, "kv_b_proj", latent), {B, T, N, -1}), {0, 2, 1, 3});
  const std::vector<Array> parts = arrays::split(kv, std::vector<std::int64_t>{layout_.positionFree}, -1);
  // The one rotary key is repeated for every head only after its rotation.
  const Array keys = arrays::concatenate({parts[0], arrays::broadcastTo(kPe, {B, N, T, layout_.ropeDims})}, -1);
  // The order, position-free first and rotary second, must match that of the keys above, or the
  // dot product would pair unrelated channels.
  const Array queries = arrays::concatenate({qNope, qPe}, -1);
  return LMCommon::attentionWithCacheUpdate(queries, keys, parts[1], cache, layout_.scale, mask);
}

namespace {

// softmax(scores × scale + mask) over the last axis of scores [B, N, T, L].
Array maskedSoftmax(Array scores, float scale, const LMCommon::AttentionMaskMode& mask) {
  // L counts the cached positions plus the T new ones. A causal mask is thus offset by L - T: with
  // T = 2 and L = 5 the first new row sees columns 0 to 3 and the second sees 0 to 4.
  const std::int64_t T = scores.dim(2), L = scores.dim(3);
  scores = arrays::multiply(arrays::astype(scores, arrays::Dtype::Float32), Array(scale));
  const Array hidden(-std::numeric_limits<float>::infinity());
  if (mask.isCausal()) {
    scores = arrays::where(LMCommon::createCausalMask(T, L - T), scores, hidden);
  } else if (const Array* given = mask.arrayValue()) {
    // A boolean mask keeps the scores where it is true and sends the rest to minus infinity, which
    // softmax turns into weight 0. Any other type is added to the scores, which are already scaled
    // by then.
    scores = given->dtype() == arrays::Dtype::Bool ? arrays::where(*given, scores, hidden)
                                                   : arrays::add(scores, arrays::astype(*given, scores.dtype()));
  } else if (mask.arraysValue()) {
    throw std::invalid_argument("the latent attention takes one mask for all heads");
  }
  return arrays::softmax(scores, -1, true);
}

}  // namespace

// With the key up-projection folded into the query, a head's score is qLatent · latent + qPe ·
// kPe. Both branches compute this sum: the quantised one as two products, the other as one product
// of joined vectors.
Array LatentAttention::absorbed(const Array& qNope, const Array& qPe, const Array& latent, const Array& kPe,
                                const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
  const std::int64_t B = latent.dim(0), T = latent.dim(1), N = layout_.heads;
  // Every head's query: its position-free part taken through embed_q into
  // the latent, then its rotary part; the one latent head serves them all.
  const Array qLatent = applyMultiLinear(*child("embed_q"), qNope);
  Array attended;  // [B, N, T, latent]
  {
    const arrays::kernels::StageScope stage(arrays::kernels::Stage::attention);
    // The cache keeps the rotary key as its keys and the latent as its
    // values.
    const Array keys = kPe, values = arrays::expandDims(latent, 1);
    // A null cache fails this cast too and takes the full-precision branch, which then attends
    // over the current tokens alone.
    if (auto* quantized = dynamic_cast<LMCommon::QuantizedKVCacheProtocol*>(cache)) {
      // Quantised in affine groups: read through quantised products, heads
      // and positions as one set of rows so each cached row is read once.
      if (quantized->mode() != LMCommon::QuantizationMode::affine)
        throw std::invalid_argument("the latent attention reads affine-quantised caches only");
      // The update comes after the mode check, so a refused cache is left unchanged.
      const auto [k, v] = quantized->updateQuantized(keys, values);
      const int groupSize = static_cast<int>(quantized->groupSize()), bits = static_cast<int>(quantized->bits());
      auto product = [&](const Array& x, const LMCommon::QuantizedArray& q, bool transposed) {
        return arrays::quantizedMatmul(x, q.data, q.scales, q.biases.value_or(Array()), transposed, groupSize, bits);
      };
      const std::int64_t L = k.data.dim(2);
      // Two heads and three positions become six query rows against the single cached head, giving
      // [B, 1, 6, L]. The transposed products score queries against cached rows; the sum is
      // reshaped to [B, 2, 3, L] before masking, because the mask works per position.
      const Array scores = arrays::add(product(arrays::reshape(qLatent, {B, 1, N * T, -1}), v, true),
                                       product(arrays::reshape(qPe, {B, 1, N * T, -1}), k, true));
      const Array weights = maskedSoftmax(arrays::reshape(scores, {B, N, T, L}), layout_.scale, mask);
      // The weights come out of the softmax in float32 and are cast back to the latent's type.
      // This product is not transposed: it mixes the cached latents by weight, and its -1 resolves
      // to the latent width.
      attended = arrays::reshape(
          product(arrays::reshape(arrays::astype(weights, latent.dtype()), {B, 1, N * T, L}), v, false), {B, N, T, -1});
    } else {
      // Full precision: the fused attention over the latent joined with the
      // rotary key, which computes each query row alike whether it comes
      // alone or with a whole prompt.
      Array cachedKeys = keys, cachedValues = values;
      if (cache) std::tie(cachedKeys, cachedValues) = cache->update(keys, values);
      // The latent comes before the rotary key on both sides so the channels line up. The values
      // are the latents alone, since the rotary key takes part in scoring but not in the output,
      // and their single head is broadcast over the query heads.
      attended = arrays::fast::scaledDotProductAttention(
          arrays::concatenate({qLatent, qPe}, -1), arrays::concatenate({cachedValues, cachedKeys}, -1), cachedValues,
          layout_.scale, LMCommon::fastAttentionMask(mask));
    }
  }
  // Up to here each head holds a weighted sum of latents; its own map now turns that into the
  // head's value width.
  return applyMultiLinear(*child("unembed_out"), attended);
}

}  // namespace LMText
