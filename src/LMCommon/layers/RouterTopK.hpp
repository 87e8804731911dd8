// Router top-k for mixture-of-experts layers: every row of router scores
// picks its k experts and their weights (optionally renormalised to sum to
// 1), either in one pass per row or through general array operations.
#pragma once

#include <arrays/Array.hpp>

#include <utility>

namespace LMCommon {

// The most experts one pass handles (one worker per expert of a row).
inline constexpr int maxFusedRouterExperts = 1024;

enum class FusedRouterTopKOrder { ascending, descending };

// True exactly when the single-pass router applies: one row (element count
// equal to the last axis), at most maxFusedRouterExperts experts, 1 ≤ k ≤
// experts, floating element type.
bool supportsFusedRouterTopK(const arrays::Array& scores, int k);

// Picks, per row, the k experts with the largest `selection` values (NaN
// above every number; among equal values descending order keeps the lower
// expert ids, ascending the higher) and returns (indices uint32, scores in
// values' dtype), both [..., k]. Descending lists them from the largest
// selection down, ascending from the smallest up; equal values in increasing
// expert id. Scores are the picked `values`, divided by their sum (summed in
// the element type, in slot order) when `normalize`. Any number of rows.
// Stops the program when the arrays differ in shape or dtype or k is out of
// range: callers test supportsFusedRouterTopK first.
std::pair<arrays::Array, arrays::Array> fusedRouterTopK(const arrays::Array& selection, const arrays::Array& values,
                                                        int k, bool normalize, FusedRouterTopKOrder order);

// The generic router: the single pass in ascending order when it applies,
// else an arg-partition keeping the k largest (in the partition's order),
// their scores, normalised along the last axis when asked.
std::pair<arrays::Array, arrays::Array> moeRouterTopK(const arrays::Array& scores, int k, bool normalize);

}  // namespace LMCommon
