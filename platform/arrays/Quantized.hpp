// Group-wise quantisation of arrays and products with quantised matrices.
// Affine mode: every `groupSize` consecutive values of the last axis share a
// scale and a bias, w = scale × q + bias, with q of `bits` bits packed into
// uint32 words from the least significant bit (see kernels/Quantize.hpp).
// Microscaled modes (kernels/Microscaling.hpp, after the OCP Microscaling
// and NVFP4 definitions): w = scale × code, the codes packed the same way and
// the scales stored as one uint8 per group, with no biases:
//   mxfp4: 4-bit e2m1 codes, e8m0 scales, group size 32;
//   mxfp8: 8-bit e4m3 codes, e8m0 scales, group size 32;
//   nvfp4: 4-bit e2m1 codes, e4m3 scales, group size 16 (or 32), and an
//          optional float32 global scale multiplying every group's scale.
#pragma once

#include <arrays/Array.hpp>

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace arrays {

// The quantisation formats checkpoints name.
enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

// "affine", "mxfp4", "mxfp8", "nvfp4".
std::string_view quantizationModeName(QuantizationMode mode);
std::optional<QuantizationMode> quantizationModeFromName(std::string_view name);

// Throws ArrayError unless these settings can be used: affine mode with bits
// 2, 3, 4, 5, 6 or 8 and group size 32, 64 or 128; mxfp4 with 4 bits and
// group size 32; mxfp8 with 8 bits and group size 32; nvfp4 with 4 bits and
// group size 16 or 32. Loaders call it to refuse a checkpoint before reading
// its tensors.
void checkQuantization(int groupSize, int bits, QuantizationMode mode);

// Quantises w (float32/float16/bfloat16, last axis a multiple of groupSize)
// along its last axis. Returns (wq, scales, biases): wq is uint32 of shape
// [..., last × bits / 32]; scales and biases are [..., last / groupSize] in
// w's dtype. In the microscaled modes the scales are uint8 and biases is an
// empty handle. `globalScale` (nvfp4 only, a positive float scalar; empty
// for none) is the global scale the result will be used with: the group
// scales are chosen for values divided by it.
std::tuple<Array, Array, Array> quantize(const Array& w, int groupSize = 64, int bits = 4,
                                         QuantizationMode mode = QuantizationMode::affine,
                                         const Array& globalScale = Array());

// The inverse: scale × q + bias for every element, as `dtype` (the scales'
// dtype when absent, float32 for uint8 scales). `biases` may be an empty
// handle (bias 0) and must be one in the microscaled modes; `globalScale`
// is as for quantize.
Array dequantize(const Array& wq, const Array& scales, const Array& biases, int groupSize = 64, int bits = 4,
                 QuantizationMode mode = QuantizationMode::affine, std::optional<Dtype> dtype = std::nullopt,
                 const Array& globalScale = Array());

// x [..., M, K] times the quantised matrices (w, scales, biases), leading
// axes broadcast. With `transpose` (weights) w holds N rows of K values and
// the result is x · wᵀ; without it w holds K rows of N values (quantised
// along N, as cached values are) and the result is x · w. The result is
// [..., M, N] in x's dtype. `biases` may be an empty handle; `globalScale`
// is as for quantize.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose = true,
                      int groupSize = 64, int bits = 4, QuantizationMode mode = QuantizationMode::affine,
                      const Array& globalScale = Array());

// One quantised weight matrix [N, K] of a set that multiplies the same x.
// `blockScales` (optional, from arrangeBlockScales) holds its scales and
// biases once more in the order the decoding kernels read them.
struct QuantizedWeights {
  Array w, scales, biases;
  Array blockScales;
};

// The scales and biases of an affine matrix [N, K] arranged for decoding
// (made once per weight, kept beside it: a product then reads them in
// place); an empty handle where the kernels have no use for it (other
// modes, widths or shapes).
Array arrangeBlockScales(const QuantizedWeights& weights, int groupSize, int bits, QuantizationMode mode);

// quantizedMatmul(x, w, scales, biases) for each matrix, transposed, all
// with one setting (the projections of one input): the very same arrays as
// one call each, with x prepared once and every matrix's rows split over the
// threads in one pass (also worth it for one matrix with blockScales).
std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedWeights>& weights, int groupSize = 64,
                                    int bits = 4, QuantizationMode mode = QuantizationMode::affine);

// siluMultiply(quantizedMatmuls(x, {gate, up})...), the same array (a
// gated feed-forward's first half): for float32 or bfloat16 rows and two
// matrices of one shape, the 4-bit products write silu(gate) · up as they
// finish their rows, with no pass of its own.
Array quantizedGatedMatmul(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up, int groupSize = 64,
                           int bits = 4, QuantizationMode mode = QuantizationMode::affine);

// add(residual, quantizedMatmuls(x, {weights})[0]), the same array: for a
// residual of x's type (float32 or bfloat16) and the product's shape the sum
// is made as the product's results are stored, with no pass of its own.
Array quantizedMatmulAdd(const Array& residual, const Array& x, const QuantizedWeights& weights, int groupSize = 64,
                         int bits = 4, QuantizationMode mode = QuantizationMode::affine);

}  // namespace arrays
