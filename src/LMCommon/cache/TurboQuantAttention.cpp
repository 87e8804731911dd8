// TurboQuantKVCache::compressedAttention: store the step coded, then attend
// over the coded stores. Single-position steps with no mask or a causal one
// take the fused block paths; everything else computes the scores, masks
// them, and reads the values through the coded-value product.
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <LMCommon/cache/AttentionScores.hpp>
#include <LMCommon/cache/TurboQuantFlashAttention.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

namespace LMCommon {
namespace {

// The first n positions of a store (axis 2).
arrays::Array cut4(const arrays::Array& a, std::int64_t n) { return arrays::sliceAxis(a, 2, 0, n); }

}  // namespace

arrays::Array TurboQuantKVCache::compressedAttention(const arrays::Array& queries, const arrays::Array& keys,
                                                     const arrays::Array& values, const AttentionMaskMode& mask,
                                                     float scale) {
  const std::int64_t headDim = keys.dim(3), kvHeads = keys.dim(1);
  if (kvHeads == 0) stopOnCacheMisuse("TurboQuantKVCache: attention with zero key/value heads");
  const std::int64_t batch = queries.dim(0), heads = queries.dim(1), length = queries.dim(2);
  const std::int64_t repeat = heads / kvHeads;
  // Query head h reads key/value head h / repeat on every path.
  if (repeat < 1 || heads % kvHeads != 0)
    stopOnCacheMisuse("TurboQuantKVCache: the query heads must be a multiple of the key/value heads");

  if (!isCompressed_) compressRawStore();
  appendCompressed(keys, values);
  // A cache that was empty (new, or trimmed to nothing) has now stored its
  // first positions coded: it is in the compressed phase from here on.
  isCompressed_ = true;
  const std::int64_t tokens = offset_;

  if (!valueCodec_ || !valPackedMSE_.valid() || !valNorms_.valid()) return queries;
  const std::int64_t kvRows = batch * kvHeads, rows = batch * heads * length;
  // The kernels take whole stores ([B × kvHeads, capacity, ...], views
  // without copies) and read the first `tokens` positions of each row.
  auto rows3 = [kvRows](const arrays::Array& store) { return store.reshape({kvRows, store.dim(2), -1}); };
  auto rows2 = [kvRows](const arrays::Array& norms) { return norms.reshape({kvRows, norms.dim(2)}); };
  auto valuePacked = rows3(valPackedMSE_);
  auto valueNorms = rows2(valNorms_);
  const auto& valueRotation = valueCodec_->rotation();
  const bool singleStep = length == 1 && (mask.isNone() || mask.isCausal());
  auto asFloat = [](const arrays::Array& a) { return a.astype(arrays::Dtype::Float32); };

  // The unfused tail: mask the scores [B, heads, L, T], softmax, coded values.
  auto attendScores = [&](const arrays::Array& scores) {
    auto weights = arrays::softmax(applyAttentionMaskMode(scores, mask), -1).reshape({rows, tokens});
    auto rotated = turboCodedValues(weights, valuePacked, valueNorms, valueCodec_->codebook(), valueBits_, headDim,
                                    tokens, repeat, length);
    return arrays::matmul(rotated, valueRotation).reshape({batch, heads, length, headDim});
  };

  arrays::Array output;
  if (rawKeyMode_ || affineKeyMode_) {
    if (rawKeyMode_ && !rawKeys_.valid()) return queries;
    if (affineKeyMode_ && (!affKeyW_.valid() || !affKeyScales_.valid() || !affKeyBiases_.valid())) return queries;
    if (singleStep) {
      auto scaled = arrays::multiply(asFloat(queries), arrays::Array(scale)).reshape({batch * heads, headDim});
      if (rawKeyMode_) {
        output = turboRawKeyDecodeAttention(scaled, rows3(rawKeys_), valuePacked, valueNorms, valueCodec_->codebook(),
                                            valueBits_, tokens, repeat, valueRotation);
      } else {
        output = turboAffineKeyDecodeAttention(scaled, rows3(affKeyW_), rows3(affKeyScales_), rows3(affKeyBiases_),
                                               keyGroupSize_, valuePacked, valueNorms, valueCodec_->codebook(),
                                               valueBits_, tokens, repeat, valueRotation);
      }
      output = output.reshape({batch, heads, 1, headDim});
    } else {
      arrays::Array scores;
      if (rawKeyMode_) {
        scores = groupedAttentionScores(asFloat(queries), asFloat(cut4(rawKeys_, tokens)), scale);
      } else {
        auto scaled = arrays::multiply(asFloat(queries), arrays::Array(scale));
        auto w = cut4(affKeyW_, tokens), s = cut4(affKeyScales_, tokens), b = cut4(affKeyBiases_, tokens);
        if (repeat >= 2) {
          scaled = scaled.reshape({batch, kvHeads, repeat, length, headDim});
          w = w.expandDims(2);
          s = s.expandDims(2);
          b = b.expandDims(2);
        }
        scores = arrays::quantizedMatmul(scaled, w, s, b, true, static_cast<int>(keyGroupSize_), 8)
                     .reshape({batch, heads, length, tokens});
      }
      output = attendScores(scores);
    }
  } else {
    if (!keyCodec_ || !keyPackedMSE_.valid() || !keyNorms_.valid()) return queries;
    auto rotated = arrays::multiply(arrays::matmul(asFloat(queries), keyCodec_->rotationT()), arrays::Array(scale));
    if (keyCalibScale_) rotated = arrays::multiply(rotated, asFloat(*keyCalibScale_));
    rotated = rotated.reshape({rows, headDim});
    auto keyPacked = rows3(keyPackedMSE_);
    auto keyNorms = rows2(keyNorms_);
    if (singleStep) {
      output =
          turboFlashAttention(rotated, keyPacked, keyNorms, keyCodec_->codebook(), valuePacked, valueNorms,
                              valueCodec_->codebook(), tokens, repeat, keyBits_, valueBits_, headDim, valueRotation)
              .reshape({batch, heads, 1, headDim});
    } else if (mask.isCausal()) {
      output = turboFlashAttentionCausal(rotated, keyPacked, keyNorms, keyCodec_->codebook(), valuePacked, valueNorms,
                                         valueCodec_->codebook(), tokens, repeat, keyBits_, valueBits_, headDim, length,
                                         tokens - length, valueRotation)
                   .reshape({batch, heads, length, headDim});
    } else {
      auto scores =
          turboCodedScores(rotated, keyPacked, keyNorms, keyCodec_->codebook(), keyBits_, tokens, repeat, length)
              .reshape({batch, heads, length, tokens});
      output = attendScores(scores);
    }
  }
  return output.dtype() == queries.dtype() ? output : output.astype(queries.dtype());
}

}  // namespace LMCommon
