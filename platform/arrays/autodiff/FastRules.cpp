/*
 * Gives the fused neural network operations a form that can be differentiated. The norms and
 * attention call the fused kernel under PauseRecording when no input is tracked, and otherwise are
 * rebuilt from simpler operations, which do their own recording. Both rotary embedding variants
 * keep the fused kernel and record one rule that calls it again with the opposite scale. The
 * rebuilt paths compute in float32 and cast the result back to the dtype of the main input.
 */
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

#include <limits>

namespace arrays::autodiff::rules {

namespace {
// Validity is tested first because optional inputs, such as a missing weight or bias, arrive as
// empty arrays.
bool anyTracked(std::initializer_list<const Array*> arrays) {
  for (const Array* a : arrays)
    if (a->valid() && tracked(*a)) return true;
  return false;
}
Array float32(const Array& a) { return arrays::astype(a, Dtype::Float32); }
}  // namespace

// The fused norms are recorded as the operations they fuse, in float32.
Array rmsNorm(const Array& x, const Array& weight, float eps) {
  if (!anyTracked({&x, &weight})) {
    PauseRecording pause;
    return fast::rmsNorm(x, weight, eps);
  }
  Array x32 = float32(x);
  // Divides x by the root of its mean square along the last axis; the kept axis lets the factor
  // broadcast. For x = {3, 4} the mean square is 12.5, so the result is about {0.85, 1.13}. Adding
  // eps keeps an all-zero row from dividing by zero.
  Array y = arrays::multiply(x32, arrays::rsqrt(arrays::add(arrays::mean(arrays::square(x32), -1, true), Array(eps))));
  if (weight.valid()) y = arrays::multiply(y, float32(weight));
  return arrays::astype(y, x.dtype());
}

Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps) {
  if (!anyTracked({&x, &weight, &bias})) {
    PauseRecording pause;
    return fast::layerNorm(x, weight, bias, eps);
  }
  Array x32 = float32(x);
  // As in rmsNorm, but the mean is removed first. For {1, 3} the mean is 2, centred is {-1, 1} and
  // the variance 1, so the output stays at about {-1, 1}. The variance divides by the element
  // count, not by one less.
  Array centred = arrays::subtract(x32, arrays::mean(x32, -1, true));
  Array variance = arrays::mean(arrays::square(centred), -1, true);
  Array y = arrays::multiply(centred, arrays::rsqrt(arrays::add(variance, Array(eps))));
  if (weight.valid()) y = arrays::multiply(y, float32(weight));
  if (bias.valid()) y = arrays::add(y, float32(bias));
  return arrays::astype(y, x.dtype());
}

// A rotation's product is the rotation by the negative angle: the same
// positions with the scale negated.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs) {
  auto forward = [&] { return fast::rope(x, dims, traditional, base, scale, offset, freqs); };
  // The rule below covers x alone, so tracked frequencies are sent to withoutRule instead of being
  // silently treated as constants.
  if (tracked(freqs)) return withoutRule("rope (with respect to its frequencies)", {&x, &freqs}, forward);
  return record(
      "rope", {&x}, forward,
      [dims, traditional, base, scale, offset, freqs](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        return {fast::rope(ct, dims, traditional, base, -scale, offset, freqs)};
      });
}

Array ropeOffsets(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
                  const Array& offsets, const Array& freqs) {
  // Same scheme as rope, with the offsets given as an array; the rule captures them so that it
  // rotates back at the same positions.
  auto forward = [&] { return fast::rope(x, dims, traditional, base, scale, offsets, freqs); };
  if (tracked(freqs)) return withoutRule("rope (with respect to its frequencies)", {&x, &freqs}, forward);
  return record("rope", {&x}, forward,
                [dims, traditional, base, scale, offsets, freqs](const Array& ct,
                                                                 const std::vector<bool>&) -> std::vector<Array> {
                  return {fast::rope(ct, dims, traditional, base, -scale, offsets, freqs)};
                });
}

// Attention is recorded as its parts in float32: scores, masks, softmax and
// the weighted values, with the query heads of one key/value head grouped.
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values, float scale,
                                const fast::AttentionMask& mask, const Array& sinks) {
  // sinks may be empty, so validity is checked before tracked in the loop below.
  std::vector<const Array*> inputs{&queries, &keys, &values, &sinks};
  for (const Array& m : mask.arrays) inputs.push_back(&m);
  bool any = false;
  for (const Array* a : inputs) any = any || (a->valid() && tracked(*a));
  if (!any || queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) {
    PauseRecording pause;
    return fast::scaledDotProductAttention(queries, keys, values, scale, mask, sinks);
  }
  const std::int64_t B = queries.dim(0), Hq = queries.dim(1), L = queries.dim(2), D = queries.dim(3);
  const std::int64_t Hkv = keys.dim(1), S = keys.dim(2), Dv = values.dim(3);
  // The zero test has to precede the remainder, which would otherwise divide by zero.
  if (Hkv == 0 || Hq % Hkv != 0 || keys.dim(3) != D || values.dim(2) != S) {
    PauseRecording pause;  // the fused operation's own error
    return fast::scaledDotProductAttention(queries, keys, values, scale, mask, sinks);
  }
  // The number of query heads that share one key/value head. With Hq = 8 and Hkv = 2, G is 4, and
  // query head 5 becomes slot 1 of group 1.
  const std::int64_t G = Hq / Hkv;
  const Shape grouped{B, Hkv, G, L, S};
  Array q = arrays::reshape(float32(queries), {B, Hkv, G, L, D});
  // The new axis of size 1 stands where q has G, so matmul broadcasts each key/value head over its
  // group without copying it. The scores then have shape (B, Hkv, G, L, S).
  Array k = arrays::expandDims(float32(keys), 2);
  Array v = arrays::expandDims(float32(values), 2);
  Array scores = arrays::multiply(arrays::matmul(q, arrays::swapaxes(k, -1, -2)), Array(scale));
  const Array hidden(-std::numeric_limits<float>::infinity());
  // Masks are broadcast against the ungrouped (B, Hq, L, S) layout that callers use, then split
  // into groups in the same way as the queries.
  auto asGrouped = [&](const Array& m) { return arrays::reshape(arrays::broadcastTo(m, {B, Hq, L, S}), grouped); };
  if (mask.kind == fast::AttentionMask::Kind::Causal) {
    // The queries line up with the last L keys, so query i may see keys up to i + (S - L). With L
    // = 2 and S = 5, the first query sees keys 0 to 3 and the second keys 0 to 4.
    Array rows = arrays::add(arrays::expandDims(arrays::arange(std::int64_t{0}, L, std::int64_t{1}, Dtype::Int32), 1),
                             Array(static_cast<int>(S - L)));
    Array seen = arrays::lessEqual(
        arrays::expandDims(arrays::arange(std::int64_t{0}, S, std::int64_t{1}, Dtype::Int32), 0), rows);
    scores = arrays::where(seen, scores, hidden);
  }
  for (const Array& m : mask.arrays) {
    // A boolean mask keeps scores where it is true and sets the others to minus infinity, which
    // softmax turns into 0. Masks of other dtypes are added to the scores.
    if (m.dtype() == Dtype::Bool)
      scores = arrays::where(asGrouped(m), scores, hidden);
    else
      scores = arrays::add(scores, asGrouped(float32(m)));
  }
  Array probabilities;
  // Joined after the masks, so they do not hide the sink. What the sink absorbs is lost to the
  // keys, whose remaining probabilities then sum to less than 1: one key and a sink with equal
  // scores leave the key 0.5.
  if (sinks.valid()) {
    // One extra logit per head joins the softmax and is dropped after it.
    Array sink = arrays::broadcastTo(arrays::reshape(float32(sinks), {1, Hkv, G, 1, 1}), {B, Hkv, G, L, 1});
    probabilities = arrays::sliceAxis(arrays::softmax(arrays::concatenate({scores, sink}, -1), -1), -1, 0, S);
  } else {
    probabilities = arrays::softmax(scores, -1);
  }
  // matmul gives (B, Hkv, G, L, Dv); the reshape merges Hkv and G back into the original order of
  // query heads.
  Array out = arrays::reshape(arrays::matmul(probabilities, v), {B, Hq, L, Dv});
  return arrays::astype(out, queries.dtype());
}

}  // namespace arrays::autodiff::rules
