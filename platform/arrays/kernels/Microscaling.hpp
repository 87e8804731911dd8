// Microscaled floating-point formats: every group of consecutive values
// along a row shares one 8-bit scale, and each value is a small float code.
// The formats follow the open definitions (OCP Microscaling Formats v1.0 and
// the NVFP4 layout):
//   mxfp4: e2m1 codes (4 bits), one e8m0 scale (a power of two) per 32;
//   mxfp8: e4m3 codes (8 bits), one e8m0 scale per 32;
//   nvfp4: e2m1 codes, one e4m3 scale per 16 (32 also accepted), and an
//          optional float32 global scale that multiplies every block scale.
// Codes are packed like affine integers (kernels/Quantize.hpp): element i of
// a row sits at bits [i*bits, (i+1)*bits) from the least significant bit of
// the row's first uint32 word. Scales are one byte per group.
#pragma once

#include <arrays/kernels/Quantize.hpp>
#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

// e2m1: sign, 2 exponent bits (bias 1), 1 mantissa bit; magnitudes
// 0, 0.5, 1, 1.5, 2, 3, 4, 6. No infinities or NaN.
float e2m1ToFloat(std::uint8_t code);
// Nearest code, ties to the even mantissa, magnitudes above 6 saturate to 6.
// NaN becomes +0 (the format has no NaN).
std::uint8_t floatToE2m1(float v);

// e4m3 ("fn" variant): sign, 4 exponent bits (bias 7), 3 mantissa bits;
// largest magnitude 448, no infinities, S.1111.111 is NaN, subnormals kept.
float e4m3ToFloat(std::uint8_t code);
// Nearest code, ties to even, magnitudes above 448 saturate to 448, NaN
// stays NaN.
std::uint8_t floatToE4m3(float v);

// e8m0: an unsigned biased exponent, 2^(code - 127); 0xFF is NaN.
float e8m0ToFloat(std::uint8_t code);

// The value of a group's scale byte in `format`, times `globalScale` for nvfp4.
float microscaleToFloat(QuantFormat format, std::uint8_t code, float globalScale);

// Bits per code: 4 for mxfp4 and nvfp4, 8 for mxfp8.
int microscalingBits(QuantFormat format);

// Quantises `rows` × `cols` values of type `inType` (cols a multiple of the
// group size) into packed codes and one scale byte per group.
// mx formats: the shared exponent is floor(log2(max |w|)) minus the largest
// exponent of the element code (2 for e2m1, 8 for e4m3), clamped to the e8m0
// range, so the largest value lands in the top binade of the code and
// saturates where it exceeds the largest code. An all-zero group gets the
// smallest scale; a group holding NaN or infinity gets the NaN scale.
// nvfp4: the block scale is max |w| / 6 / globalScale rounded to e4m3; the
// codes are the values divided by the rounded scale times globalScale.
void quantizeMicroscaled(const void* in, ScalarType inType, std::size_t rows, std::size_t cols, QuantLayout layout,
                         std::uint32_t* packed, std::uint8_t* scales, float globalScale);

// The value of every scale byte of `format` as float32 (256 entries: e8m0
// for the mx formats, e4m3 for nvfp4, before any global scale).
const float* microscaleTable(QuantFormat format);

// The value of every code as float32, indexed by code (16 entries for the
// 4-bit formats, 256 for e4m3).
const float* microscalingCodeTable(QuantFormat format);

}  // namespace arrays::kernels
