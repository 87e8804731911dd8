// Products of float32 activations with quantised matrices (affine or
// microscaled), computed without materialising the dequantised matrix, as
// integer dot products over activations quantised per row and group (int8
// for 4-bit weights, affine or e2m1, on AVX2/AVX-512, int16 otherwise;
// AVX-512 VNNI where the CPU has it; mxfp8 codes decoded to floats in
// registers). One arithmetic serves every row count: an output row depends
// only on its own activation row, bit for bit, whether it is computed alone
// (decoding) or among many (a prompt).
#pragma once

#include <arrays/kernels/Quantize.hpp>

#include <cstddef>

namespace arrays::kernels {

// y[M, w.rows] = x[M, w.cols] · wᵀ: w holds one output row per matrix row,
// quantised along its input dimension (how linear-layer weights are stored).
void quantizedMatmulTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);

// ys[i][M, ws[i].rows] = x · ws[i]ᵀ for `count` matrices of the same width
// (the projections of one input): the same results as one call each, with x
// prepared once and all the rows split over the pool in one pass when the
// matrices share a layout.
void quantizedMatmulsTransposed(const float* x, std::size_t M, const QuantizedMatrix* ws, float* const* ys,
                                std::size_t count);

// quantizedMatmulsTransposed with x and the ys of `type`, float32 or
// bfloat16: the same values as widening x to float32 first and rounding each
// y from float32 after (once, to nearest even). The affine 4-bit products
// read and write the narrow type in place, with no copies around them.
// With `residuals` (one per matrix, of type and shape of its y), each y is
// residual + product, as adding the residual to the rounded product gives.
void quantizedMatmulsTransposedAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix* ws,
                                  void* const* ys, std::size_t count, const void* const* residuals = nullptr);

// y[M, gate.rows] = silu(x · gateᵀ) · (x · upᵀ) for two matrices of one
// shape and layout, x and y of `type` (float32 or bfloat16): the same values
// as the two products (each rounded to `type`) followed by the element-wise
// silu and product rounded once, made in one pass over the threads. Returns
// false, writing nothing, where the kernels cannot make the two products
// together (the caller then takes the two steps).
bool quantizedGatedMatmulTransposedAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix& gate,
                                      const QuantizedMatrix& up, void* y);

// y[M, w.cols] = x[M, w.rows] · w: w is quantised along its output dimension
// (how cached attention values are stored).
void quantizedMatmul(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);

}  // namespace arrays::kernels
