/*
 * Ranks router scores with integer keys instead of float comparisons. For each row,
 * fusedRouterTopK packs every selection value and its expert id into a 64-bit key, partially sorts
 * the ids by key, then copies the matching values into k output slots and optionally divides them
 * by their sum. moeRouterTopK takes that route when supportsFusedRouterTopK accepts the scores and
 * otherwise partitions whole arrays. Misuse of the single pass ends the process through
 * stopOnRouterMisuse; nothing is thrown there.
 */
#include <LMCommon/layers/RouterTopK.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace LMCommon {
namespace {

using arrays::Array;
using arrays::Dtype;

[[noreturn]] void stopOnRouterMisuse(const char* message) {
  std::fprintf(stderr, "Fatal error: fusedRouterTopK: %s\n", message);
  std::abort();
}

// Reads element i of a contiguous floating array as float.
float readFloat(const Array& a, std::int64_t i) {
  switch (a.dtype()) {
    case Dtype::Float32: return a.data<float>()[i];
    case Dtype::Float16: return arrays::float16ToFloat(a.data<arrays::Float16>()[i].bits);
    case Dtype::BFloat16: return arrays::bfloat16ToFloat(a.data<arrays::BFloat16>()[i].bits);
    default: stopOnRouterMisuse("the scores must be float32, float16 or bfloat16");
  }
}

// Rounds a float to the element type (the arithmetic "in T" of the pass).
float roundTo(Dtype d, float v) {
  switch (d) {
    case Dtype::Float16: return arrays::float16ToFloat(arrays::floatToFloat16(v));
    case Dtype::BFloat16: return arrays::bfloat16ToFloat(arrays::floatToBfloat16(v));
    default: return v;
  }
}

// The default branch assumes bfloat16. That holds because each slot's value has gone through
// readFloat first, which stops on other types, and the output shares its dtype.
void writeFloat(Array& a, std::int64_t i, float v) {
  switch (a.dtype()) {
    case Dtype::Float32: a.mutableData<float>()[i] = v; break;
    case Dtype::Float16: a.mutableData<arrays::Float16>()[i].bits = arrays::floatToFloat16(v); break;
    default: a.mutableData<arrays::BFloat16>()[i].bits = arrays::floatToBfloat16(v); break;
  }
}

// A key whose unsigned order is the float order of v (−0.0 equal to +0.0,
// NaN above everything), with the expert id below it so every key of a row
// is distinct and ties fall the way the order asks.
std::uint64_t sortKey(float v, std::uint32_t expert, bool descending) {
  // The two zeros differ in their sign bit, so without this step −0.0 would rank below +0.0
  // instead of tying with it.
  const std::uint32_t b = v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v);
  // Negatives have all bits flipped, other values just the sign bit. So −2.0 (0xC0000000) gives
  // 0x3FFFFFFF, −1.0 (0xBF800000) gives 0x407FFFFF and 1.0 (0x3F800000) gives 0xBF800000, which
  // rise as unsigned integers.
  std::uint32_t mono;
  // A NaN with its sign bit set would otherwise map below −infinity.
  if (std::isnan(v))
    mono = 0xFFFFFFFFu;
  else
    mono = b ^ ((b & 0x80000000u) ? 0xFFFFFFFFu : 0x80000000u);
  // The greater key wins, so descending order inverts the id to favour the lower expert.
  const std::uint32_t tie = descending ? 0xFFFFFFFFu - expert : expert;
  return (static_cast<std::uint64_t>(mono) << 32) | tie;
}

}  // namespace

bool supportsFusedRouterTopK(const Array& scores, int k) {
  if (scores.ndim() < 1) return false;
  const std::int64_t experts = scores.dim(-1);
  // Size equal to the last axis means all leading axes multiply to 1: [1, 64] passes, while [2,
  // 64] has 128 elements and fails.
  return experts <= maxFusedRouterExperts && scores.size() == experts && k >= 1 && k <= experts &&
         arrays::isFloating(scores.dtype());
}

std::pair<Array, Array> fusedRouterTopK(const Array& selection, const Array& values, int k, bool normalize,
                                        FusedRouterTopKOrder order) {
  if (selection.ndim() < 1 || selection.shape() != values.shape())
    stopOnRouterMisuse("selection and values must have the same shape");
  if (selection.dtype() != values.dtype()) stopOnRouterMisuse("selection and values must have the same dtype");
  const std::int64_t experts = selection.dim(-1);
  // Passing this check also means there is at least one expert, so rows can be counted by
  // division.
  if (k < 1 || k > experts || experts > maxFusedRouterExperts)
    stopOnRouterMisuse("k must lie in [1, experts] and experts must not exceed 1024");

  // The loops index raw memory as row × experts + expert, which needs a dense row-major layout.
  const Array sel = arrays::contiguous(selection);
  const Array val = arrays::contiguous(values);
  const std::int64_t rows = experts == 0 ? 0 : sel.size() / experts;
  arrays::Shape outShape = selection.shape();
  outShape.back() = k;
  Array inds = Array::empty(outShape, Dtype::UInt32);
  Array scores = Array::empty(outShape, values.dtype());
  const bool descending = order == FusedRouterTopKOrder::descending;
  const Dtype t = selection.dtype();

  // The three buffers are shared by all rows; each row overwrites them completely before reading.
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(experts));
  std::vector<std::uint32_t> ranked(static_cast<std::size_t>(experts));
  std::vector<float> picked(static_cast<std::size_t>(k));
  std::uint32_t* indsOut = inds.mutableData<std::uint32_t>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t base = r * experts;
    for (std::int64_t e = 0; e < experts; ++e)
      keys[static_cast<std::size_t>(e)] = sortKey(readFloat(sel, base + e), static_cast<std::uint32_t>(e), descending);
    // The expert of rank q is the one with exactly q greater keys.
    for (std::int64_t e = 0; e < experts; ++e) ranked[static_cast<std::size_t>(e)] = static_cast<std::uint32_t>(e);
    // Only the first k ids need to be in order. Since no two keys of a row are equal, the outcome
    // does not depend on how the sort treats ties.
    std::partial_sort(ranked.begin(), ranked.begin() + k, ranked.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
    for (int rank = 0; rank < k; ++rank) {
      const std::uint32_t e = ranked[static_cast<std::size_t>(rank)];
      // Ascending order fills the slots from the back. For selection {0.2, 0.5, 0.5, 0.5} and k =
      // 2, descending ranks experts 1, 2 and writes {1, 2}; ascending ranks 3, 2 and writes {2,
      // 3}.
      const int slot = descending ? rank : k - 1 - rank;
      picked[static_cast<std::size_t>(slot)] = readFloat(val, base + e);
      indsOut[r * k + slot] = e;
    }
    // Rounding after each addition makes the sum depend on slot order, so reordering the slots can
    // change the normalised scores slightly.
    float acc = 0.0f;
    for (int q = 0; q < k; ++q) acc = roundTo(t, roundTo(t, picked[static_cast<std::size_t>(q)]) + acc);
    for (int q = 0; q < k; ++q) {
      const float s = roundTo(t, picked[static_cast<std::size_t>(q)]);
      writeFloat(scores, r * k + q, normalize ? s / acc : s);
    }
  }
  return {inds, scores};
}

std::pair<Array, Array> moeRouterTopK(const Array& scores, int k, bool normalize) {
  if (supportsFusedRouterTopK(scores, k))
    return fusedRouterTopK(scores, scores, k, normalize, FusedRouterTopKOrder::ascending);
  const std::int64_t experts = scores.dim(-1);
  // After partitioning at experts − k, the k largest scores occupy the tail of the axis: with 8
  // experts and k = 2, positions 6 and 7.
  const std::int64_t kth = experts - k;
  const Array indices = arrays::sliceAxis(arrays::argpartition(scores, static_cast<int>(kth), -1), -1, kth, experts);
  Array picked = arrays::takeAlongAxis(scores, indices, -1);
  // The sum keeps its last axis with length 1, so it broadcasts over the k scores of its own row.
  if (normalize) picked = arrays::divide(picked, arrays::sum(picked, -1, true));
  return {indices, picked};
}

}  // namespace LMCommon
