// Elementwise activations over runs of float32 values, vectorised (the
// exponential in SIMD registers rather than one libm call per value).
#pragma once

#include <cstddef>

namespace arrays::kernels {

// y[i] = x[i] / (1 + e^-x[i]) for i < n; y may be x.
void silu(const float* x, float* y, std::size_t n);

}  // namespace arrays::kernels
