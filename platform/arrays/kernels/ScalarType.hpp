// Floating-point element types the kernels read and write, with scalar
// conversions between float32 and the two 16-bit formats (stored as raw
// uint16_t bits: IEEE half and bfloat16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace arrays::kernels {

enum class ScalarType { Float32, Float16, BFloat16 };

inline std::size_t scalarSize(ScalarType t) { return t == ScalarType::Float32 ? 4 : 2; }

inline float bitsToFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline std::uint32_t floatToBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float bf16ToFloat(std::uint16_t h) { return bitsToFloat(std::uint32_t(h) << 16); }

// Round to nearest even; NaN stays NaN.
inline std::uint16_t floatToBf16(float f) {
  std::uint32_t u = floatToBits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40);
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(u >> 16);
}

inline float f16ToFloat(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    // Zero or subnormal: value is mant * 2^-24.
    float v = static_cast<float>(mant) * 5.9604644775390625e-8f;
    return bitsToFloat(floatToBits(v) | sign);
  }
  if (exp == 31) return bitsToFloat(sign | 0x7f800000u | (mant << 13));
  return bitsToFloat(sign | ((exp + 112) << 23) | (mant << 13));
}

// Round to nearest even, overflow to infinity, subnormals kept.
inline std::uint16_t floatToF16(float f) {
  std::uint32_t u = floatToBits(f);
  std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  std::uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);
  if (a >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (a < 0x38800000u) {
    // Below the smallest normal half: the float arithmetic rounds to a
    // multiple of 2^-24 (round to nearest even).
    float v = bitsToFloat(a) + 0.5f;
    return static_cast<std::uint16_t>(sign | (floatToBits(v) - 0x3f000000u));
  }
  std::uint32_t r = a + 0x0fffu + ((a >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | ((r - 0x38000000u) >> 13));
}

inline float loadScalar(const void* p, ScalarType t, std::size_t i) {
  switch (t) {
    case ScalarType::Float32: return static_cast<const float*>(p)[i];
    case ScalarType::Float16: return f16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
    case ScalarType::BFloat16: return bf16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
  }
  return 0.0f;
}

inline void storeScalar(void* p, ScalarType t, std::size_t i, float v) {
  switch (t) {
    case ScalarType::Float32: static_cast<float*>(p)[i] = v; break;
    case ScalarType::Float16: static_cast<std::uint16_t*>(p)[i] = floatToF16(v); break;
    case ScalarType::BFloat16: static_cast<std::uint16_t*>(p)[i] = floatToBf16(v); break;
  }
}

// Rounds v to the nearest value of type t.
inline float roundTo(ScalarType t, float v) {
  switch (t) {
    case ScalarType::Float32: return v;
    case ScalarType::Float16: return f16ToFloat(floatToF16(v));
    case ScalarType::BFloat16: return bf16ToFloat(floatToBf16(v));
  }
  return v;
}

// Converts n values of type t to float32 (and back).
void toFloat32(const void* src, ScalarType t, std::size_t n, float* dst);
void fromFloat32(const float* src, std::size_t n, void* dst, ScalarType t);

}  // namespace arrays::kernels
