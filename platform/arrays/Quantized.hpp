// Group-wise quantisation of arrays and products with quantised matrices.
// Affine mode: every `groupSize` consecutive values of the last axis share a
// scale and a bias, w = scale × q + bias, with q of `bits` bits packed into
// uint32 words from the least significant bit (see kernels/Quantize.hpp).
#pragma once

#include <arrays/Array.hpp>

#include <optional>
#include <string_view>
#include <tuple>

namespace arrays {

// The quantisation formats checkpoints name. Only affine is implemented; the
// others are refused with a clear error until their kernels exist.
enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

// "affine", "mxfp4", "mxfp8", "nvfp4".
std::string_view quantizationModeName(QuantizationMode mode);
std::optional<QuantizationMode> quantizationModeFromName(std::string_view name);

// Throws ArrayError unless these settings can be used: affine mode, bits 2,
// 3, 4, 5, 6 or 8 and group size 32, 64 or 128. Loaders call it to refuse a
// checkpoint before reading its tensors.
void checkQuantization(int groupSize, int bits, QuantizationMode mode);

// Quantises w (float32/float16/bfloat16, last axis a multiple of groupSize)
// along its last axis. Returns (wq, scales, biases): wq is uint32 of shape
// [..., last × bits / 32]; scales and biases are [..., last / groupSize] in
// w's dtype.
std::tuple<Array, Array, Array> quantize(const Array& w, int groupSize = 64, int bits = 4,
                                         QuantizationMode mode = QuantizationMode::affine);

// The inverse: scale × q + bias for every element, as `dtype` (the scales'
// dtype when absent). `biases` may be an empty handle (bias 0).
Array dequantize(const Array& wq, const Array& scales, const Array& biases, int groupSize = 64, int bits = 4,
                 QuantizationMode mode = QuantizationMode::affine, std::optional<Dtype> dtype = std::nullopt);

// x [..., M, K] times the quantised matrices (w, scales, biases), leading
// axes broadcast. With `transpose` (weights) w holds N rows of K values and
// the result is x · wᵀ; without it w holds K rows of N values (quantised
// along N, as cached values are) and the result is x · w. The result is
// [..., M, N] in x's dtype. `biases` may be an empty handle.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                      bool transpose = true, int groupSize = 64, int bits = 4,
                      QuantizationMode mode = QuantizationMode::affine);

}  // namespace arrays
