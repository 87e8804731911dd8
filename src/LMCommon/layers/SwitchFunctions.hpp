// Shared steps of the mixture-of-experts layers: sorting token-expert
// assignments by expert and back, the silu-gated product, and the weighted
// sum of the expert outputs (plain and fused with the un-sorting).
#pragma once

#include <arrays/Array.hpp>

#include <tuple>

namespace LMCommon {

// From this many assignments (tokens × k) up, assignments are sorted by
// expert before the expert products.
inline constexpr std::int64_t switchSortThreshold = 64;

// x [..., 1, 1, D] and indices [..., k]: returns (the token row of every
// assignment ordered by expert [N·k, 1, D], the sorted expert ids [N·k], the
// inverse permutation uint32 [N·k]).
std::tuple<arrays::Array, arrays::Array, arrays::Array> gatherSort(const arrays::Array& x,
                                                                   const arrays::Array& indices);

// x taken at invOrder along axis 0; axis 0 then unflattened into `shape`
// when one is given (non-empty).
arrays::Array scatterUnsort(const arrays::Array& x, const arrays::Array& invOrder, const arrays::Shape& shape = {});

// silu(gate) × up.
arrays::Array compiledSiluProduct(const arrays::Array& gate, const arrays::Array& up);

// y [..., k, D] and scores [..., k] -> the sum over k of y × score, [..., D].
arrays::Array weightedExpertSum(const arrays::Array& y, const arrays::Array& scores);

// Un-sorts, weights and sums in one pass: sortedOutputs [T·8, D] bfloat16
// (D a multiple of 64), inverseOrder uint32 [T·8], weights [T, 8] bfloat16
// with T ≥ 8. Every product is rounded to bfloat16 and the 8 products of a
// token are added in slot order, rounding after each addition. Returns [T, D]
// bfloat16. Other arguments are a programming error and stop the program.
arrays::Array weightedExpertUnsort(const arrays::Array& sortedOutputs, const arrays::Array& inverseOrder,
                                   const arrays::Array& weights);

}  // namespace LMCommon
