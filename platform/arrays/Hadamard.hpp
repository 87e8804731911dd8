// The Walsh-Hadamard transform along the last axis, computed in place with
// the fast butterfly (n log n additions per row, no matrix product).
#pragma once

#include <arrays/Array.hpp>

#include <optional>

namespace arrays {

// H·x for every row of the last axis, times `scale` (1/sqrt(n) when absent,
// which makes the transform orthonormal and its own inverse). The last axis
// must be a positive power of two; anything else throws ArrayError. Computes
// in float32 and returns floating inputs in their dtype, others as float32.
Array hadamardTransform(const Array& a, std::optional<float> scale = std::nullopt);

}  // namespace arrays
