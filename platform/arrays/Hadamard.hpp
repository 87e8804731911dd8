// The Walsh-Hadamard transform along the last axis, computed in place with
// the fast butterfly (n log n additions per row, no matrix product).
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>

namespace arrays {

// The unnormalised transform of one row of n floats (a positive power of
// two), in place: log2(n) passes of sum/difference butterflies.
void hadamardButterfly(float* row, std::int64_t n);

// H·x for every row of the last axis, times `scale` (1/sqrt(n) when absent,
// which makes the transform orthonormal and its own inverse). The last axis
// must be a positive power of two; anything else throws ArrayError. Computes
// in float32 and returns floating inputs in their dtype, others as float32.
Array hadamardTransform(const Array& a, std::optional<float> scale = std::nullopt);

}  // namespace arrays
