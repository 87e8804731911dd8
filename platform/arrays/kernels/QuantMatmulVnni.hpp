// Decoding products over 4- and 8-bit weights with the integer dot-product
// instructions of AVX-512 VNNI (vpdpbusd, vpdpwssd). Compiled for those
// instructions function by function and used only when the CPU reports them,
// so the binary still runs on any x86-64.
#pragma once

#include <arrays/kernels/Quantize.hpp>

#include <cstddef>

namespace arrays::kernels {

// True when the CPU (and the OS) offer AVX-512 F/BW/VL/DQ and VNNI.
bool vnniAvailable();

// y[M, w.rows] = x[M, w.cols] · wᵀ for affine bits 4 or 8 and the 4-bit
// microscaled codes (mxfp4, nvfp4; rows a multiple of 32). Returns false without
// touching y when the CPU lacks VNNI or the width is another one.
// 4-bit weights meet activations quantised to int8 per group (as the AVX2
// path does), 8-bit weights meet int16 activations; the bias term always
// uses the float group sums.
bool vnniDecodeTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);

}  // namespace arrays::kernels
