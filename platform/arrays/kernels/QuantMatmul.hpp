// Products of float32 activations with quantised matrices (affine or
// microscaled), computed without materialising the dequantised matrix: few
// rows (decoding) use integer dot products over activations quantised per
// group (int8 for 4-bit weights, affine or e2m1, on AVX2/AVX-512, int16
// otherwise; AVX-512 VNNI where the CPU has it; mxfp8 codes decoded to
// floats in registers), many rows (prefill) dequantise blocks and hand them
// to sgemm.
#pragma once

#include <arrays/kernels/Quantize.hpp>

#include <cstddef>

namespace arrays::kernels {

// y[M, w.rows] = x[M, w.cols] · wᵀ: w holds one output row per matrix row,
// quantised along its input dimension (how linear-layer weights are stored).
void quantizedMatmulTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);

// y[M, w.cols] = x[M, w.rows] · w: w is quantised along its output dimension
// (how cached attention values are stored).
void quantizedMatmul(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);

}  // namespace arrays::kernels
