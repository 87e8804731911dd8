// Fused transformer operations: RMS and layer norm, rotary position
// embeddings, and scaled dot-product attention with masks, grouped key/value
// heads and attention sinks. All compute in float32 and return the input's
// dtype.
#pragma once

#include <arrays/Array.hpp>

#include <optional>
#include <vector>

namespace arrays::fast {

// x * rsqrt(mean(x^2, last axis) + eps) * weight; `weight` may be empty.
Array rmsNorm(const Array& x, const Array& weight, float eps);
// (x - mean) * rsqrt(var + eps) * weight + bias over the last axis; weight
// and bias may be empty.
Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps);

// Rotates the first `dims` features of the last axis of x ([..., L, D]) by
// position-dependent angles. Position of row l is offset + l, scaled by
// `scale`; the angle of pair i is position / freqs[i] when `freqs` is given
// (dims/2 periods), else position * base^(-2i/dims). Traditional pairs are
// adjacent features (2i, 2i+1); otherwise feature i pairs with i + dims/2.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs = Array());
// The same with one offset per batch row (an integer array of x.shape[0]).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offsets,
           const Array& freqs = Array());

// How attention scores are masked.
struct AttentionMask {
  enum class Kind { None, Causal, Array, Arrays };
  Kind kind = Kind::None;
  std::vector<arrays::Array> arrays;

  static AttentionMask none() { return {}; }
  static AttentionMask causal() { return {Kind::Causal, {}}; }
  static AttentionMask array(arrays::Array mask) { return {Kind::Array, {std::move(mask)}}; }
  static AttentionMask arraysOf(std::vector<arrays::Array> masks) { return {Kind::Arrays, std::move(masks)}; }
};

// softmax(q k^T * scale + mask) v over queries [B, Hq, L, D], keys [B, Hkv,
// S, D] and values [B, Hkv, S, Dv], with Hq a multiple of Hkv (query head h
// reads key/value head h / (Hq / Hkv)). A causal mask lets query i see keys
// j <= i + (S - L), so a query block shorter than the keys sits at their end.
// Mask arrays broadcast to [B, Hq, L, S]: bool masks mark the keys that may
// be seen, other dtypes are added to the scores; several arrays all apply.
// `sinks` ([Hq]) adds one extra logit per head to the softmax denominator.
// Keys and values in float32, float16 or bfloat16 whose rows are contiguous
// (a view into a larger cache included) are read where they lie, a block of
// keys at a time; other dtypes are converted first.
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values, float scale,
                                const AttentionMask& mask = {}, const Array& sinks = Array());

}  // namespace arrays::fast
