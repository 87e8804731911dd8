/*
 * Moves token-expert assignments into expert order and back, and combines expert outputs with
 * router weights. gatherSort returns an inverse permutation that must accompany the sorted
 * results, because scatterUnsort or weightedExpertUnsort needs it to find each assignment again.
 * weightedExpertUnsort does the work of scatterUnsort followed by weightedExpertSum in plain
 * loops, for one fixed bfloat16 layout.
 */
#include <LMCommon/layers/SwitchFunctions.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {
[[noreturn]] void stopOnUnsortMisuse(const char* message) {
  std::fprintf(stderr, "Fatal error: weightedExpertUnsort: %s\n", message);
  std::abort();
}
}  // namespace

// Sorting the sort order yields its inverse. With k = 2 and indices {2, 0, 1, 3}, order is {1, 2,
// 0, 3}, the tokens are order / 2 = {0, 1, 0, 1}, and the inverse is {2, 0, 1, 3}: assignment 0
// now sits at position 2.
std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices) {
  const std::int64_t k = indices.dim(-1);
  const Array flat = indices.flatten();
  const Array order = arrays::argsort(flat);
  const Array inverse = arrays::argsort(order);
  const std::int64_t d = x.dim(-1);
  const Array rows = arrays::contiguous(x).reshape({x.size() / d, 1, d});
  const Array tokenOf = arrays::floorDivide(order, Array::scalar(static_cast<double>(k), Dtype::UInt32));
  return {arrays::take(rows, tokenOf, 0), arrays::take(flat, order), inverse};
}

// Entry a of invOrder is the sorted position of assignment a, so one take restores token order.
// With shape [T, k], a result [T·k, 1, D] becomes [T, k, 1, D].
Array scatterUnsort(const Array& x, const Array& invOrder, const arrays::Shape& shape) {
  Array y = arrays::take(x, invOrder, 0);
  if (shape.empty()) return y;
  arrays::Shape full = shape;
  full.insert(full.end(), y.shape().begin() + 1, y.shape().end());
  return arrays::contiguous(y).reshape(full);
}

Array compiledSiluProduct(const Array& gate, const Array& up) { return arrays::multiply(arrays::silu(gate), up); }

// The added last axis lets one score multiply all D features of its expert; axis −2 of the product
// is then k.
Array weightedExpertSum(const Array& y, const Array& scores) {
  return arrays::sum(arrays::multiply(y, arrays::expandDims(scores, -1)), -2);
}

Array weightedExpertUnsort(const Array& sortedOutputs, const Array& inverseOrder, const Array& weights) {
  constexpr std::int64_t k = 8;
  if (sortedOutputs.ndim() != 2 || sortedOutputs.dtype() != Dtype::BFloat16 || sortedOutputs.dim(1) % 64 != 0)
    stopOnUnsortMisuse("sorted outputs must be [A, D] bfloat16 with D a multiple of 64");
  if (weights.ndim() != 2 || weights.dim(1) != k || weights.dtype() != Dtype::BFloat16 || weights.size() < 64)
    stopOnUnsortMisuse("weights must be [T, 8] bfloat16 with T at least 8");
  if (inverseOrder.ndim() != 1 || inverseOrder.dtype() != Dtype::UInt32 ||
      inverseOrder.size() != sortedOutputs.dim(0) || sortedOutputs.dim(0) != weights.size())
    stopOnUnsortMisuse("the inverse order must be uint32 with one entry per assignment");

  const std::int64_t tokens = weights.dim(0);
  const std::int64_t width = sortedOutputs.dim(1);
  const Array src = arrays::contiguous(sortedOutputs);
  const Array inv = arrays::contiguous(inverseOrder);
  const Array w = arrays::contiguous(weights);
  const auto* s = src.data<arrays::BFloat16>();
  const auto* order = inv.data<std::uint32_t>();
  const auto* wt = w.data<arrays::BFloat16>();
  // The summing loop uses these entries as raw row offsets, so all of them are checked before any
  // output is computed.
  for (std::int64_t a = 0; a < inv.size(); ++a)
    if (order[a] >= static_cast<std::uint32_t>(src.dim(0))) stopOnUnsortMisuse("inverse order entry out of range");

  Array out = Array::empty({tokens, width}, Dtype::BFloat16);
  auto* o = out.mutableData<arrays::BFloat16>();
  for (std::int64_t t = 0; t < tokens; ++t) {
    for (std::int64_t f = 0; f < width; ++f) {
      float acc = 0.0f;
      for (std::int64_t slot = 0; slot < k; ++slot) {
        // Weights are still in token order and are read at a directly; only the outputs go through
        // the inverse. Token 2, slot 3 is assignment 19: its weight is wt[19], its output row
        // order[19].
        const std::int64_t a = t * k + slot;
        const std::int64_t r = order[a];
        const float product = arrays::bfloat16ToFloat(arrays::floatToBfloat16(
            arrays::bfloat16ToFloat(s[r * width + f].bits) * arrays::bfloat16ToFloat(wt[a].bits)));
        acc = arrays::bfloat16ToFloat(arrays::floatToBfloat16(acc + product));
      }
      // acc already holds a bfloat16 value, so this conversion loses nothing.
      o[t * width + f].bits = arrays::floatToBfloat16(acc);
    }
  }
  return out;
}

}  // namespace LMCommon
