/*
 * Describes element types and converts between float and the two 16-bit float formats. Mixed
 * operations go through promoteTypes, which builds on the size and kind tests. The scalar
 * converters work on raw bit patterns; the bulk float16 ones choose at run time between an F16C
 * loop and the scalar routine, which also finishes the loop's tail. Both paths round to nearest
 * even.
 */
#include <arrays/Dtype.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cpuid.h>
#include <immintrin.h>

namespace arrays {

std::size_t sizeOf(Dtype d) {
  switch (d) {
    case Dtype::Bool:
    case Dtype::UInt8:
    case Dtype::Int8: return 1;
    case Dtype::UInt16:
    case Dtype::Int16:
    case Dtype::Float16:
    case Dtype::BFloat16: return 2;
    case Dtype::UInt32:
    case Dtype::Int32:
    case Dtype::Float32: return 4;
    case Dtype::Int64: return 8;
  }
  return 1;
}

std::string_view dtypeName(Dtype d) {
  switch (d) {
    case Dtype::Bool: return "bool";
    case Dtype::UInt8: return "uint8";
    case Dtype::UInt16: return "uint16";
    case Dtype::UInt32: return "uint32";
    case Dtype::Int8: return "int8";
    case Dtype::Int16: return "int16";
    case Dtype::Int32: return "int32";
    case Dtype::Int64: return "int64";
    case Dtype::Float16: return "float16";
    case Dtype::BFloat16: return "bfloat16";
    case Dtype::Float32: return "float32";
  }
  return "unknown";
}

bool isFloating(Dtype d) { return d == Dtype::Float16 || d == Dtype::BFloat16 || d == Dtype::Float32; }

bool isUnsigned(Dtype d) { return d == Dtype::UInt8 || d == Dtype::UInt16 || d == Dtype::UInt32; }

bool isInteger(Dtype d) {
  return isUnsigned(d) || d == Dtype::Int8 || d == Dtype::Int16 || d == Dtype::Int32 || d == Dtype::Int64;
}

namespace {
Dtype signedOfSize(std::size_t bytes) {
  switch (bytes) {
    case 1: return Dtype::Int8;
    case 2: return Dtype::Int16;
    case 4: return Dtype::Int32;
    default: return Dtype::Int64;
  }
}
}  // namespace

Dtype promoteTypes(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::Bool) return b;
  if (b == Dtype::Bool) return a;
  bool fa = isFloating(a), fb = isFloating(b);
  if (fa && fb) {
    if (a == Dtype::Float32 || b == Dtype::Float32) return Dtype::Float32;
    return Dtype::Float32;  // float16 with bfloat16
  }
  if (fa) return a;
  if (fb) return b;
  bool ua = isUnsigned(a), ub = isUnsigned(b);
  // With equal signedness the wider type holds every value of the narrower one: int8 with int32
  // gives int32.
  if (ua == ub) return sizeOf(a) >= sizeOf(b) ? a : b;
  Dtype u = ua ? a : b, s = ua ? b : a;
  // A strictly wider signed type already covers the unsigned range: uint8 with int32 gives int32.
  if (sizeOf(s) > sizeOf(u)) return s;
  // Otherwise the unsigned size is doubled to make room for the sign: uint8 with int8 gives int16,
  // uint32 with int8 gives int64.
  return signedOfSize(std::min<std::size_t>(8, sizeOf(u) * 2));
}

float float16ToFloat(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24 is exact in float.
    float v = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -v : v;
  }
  std::uint32_t bits;
  if (exp == 31) {
    // A zero mantissa gives infinity; a nonzero one keeps its bits and so stays NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Moves the exponent bias from 15 to 127: 0x3c00 has exponent 15, which becomes 127 and reads
    // as 1.0.
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t floatToFloat16(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  std::uint32_t sign = x & 0x80000000u;
  x ^= sign;
  std::uint16_t o;
  if (x >= (143u << 23)) {
    // Magnitude at or above 65536 (or inf/NaN): infinity, or a quiet NaN.
    o = x > 0x7f800000u ? static_cast<std::uint16_t>(0x7e00u | ((x >> 13) & 0x3ffu)) : 0x7c00u;
  } else if (x < (113u << 23)) {
    // Result is subnormal or zero: let the float adder round to nearest even
    // by aligning the value against a magic constant.
    const std::uint32_t magicBits = ((127u - 15u) + (23u - 10u) + 1u) << 23;
    // The constant is 0.5, where neighbouring floats lie 2^-24 apart, the unit of a subnormal
    // half. The low bits of the sum therefore count those units: 2^-24 gives 1, and a value
    // rounding up to 2^-14 gives 0x400, the smallest normal.
    float fx = std::bit_cast<float>(x) + std::bit_cast<float>(magicBits);
    o = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(fx) - magicBits);
  } else {
    std::uint32_t mantOdd = (x >> 13) & 1u;
    // Rebiases and rounds in one unsigned addition. Together with mantOdd, a tie (low 13 bits
    // 0x1000) carries only when the kept mantissa is odd.
    x += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xfffu;
    x += mantOdd;
    // Values between 65520 and 65536 carry into the infinity pattern here.
    o = static_cast<std::uint16_t>(std::min<std::uint32_t>(x >> 13, 0x7c00u));
  }
  return static_cast<std::uint16_t>(o | (sign >> 16));
}

float bfloat16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

std::uint16_t floatToBfloat16(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  // NaN must leave before the rounding addition, which would turn 0x7f800001 into infinity
  // (0x7f80) and 0x7fffffff into negative zero (0x8000).
  if ((x & 0x7fffffffu) > 0x7f800000u) {
    return static_cast<std::uint16_t>((x >> 16) | 0x40u);  // quiet NaN
  }
  x += 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>(x >> 16);
}

namespace {

// The target attribute enables these instructions for this function alone, so callers must check
// hasF16c() first. The loads and stores accept unaligned pointers.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = float16ToFloat(in[i]);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = floatToFloat16(in[i]);
}

bool detectF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  // Must come before xgetbv, which raises an invalid-opcode fault unless the system has enabled
  // OSXSAVE.
  if (!(osxsave && avx && f16c)) return false;
  // The operating system must save the AVX registers.
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6u) == 0x6u;
}

bool hasF16c() {
  // The probe runs once, on first use; initialising a local static is thread-safe.
  static const bool has = detectF16c();
  return has;
}

}  // namespace

void float16ToFloat(const std::uint16_t* in, float* out, std::size_t n) {
  if (hasF16c()) return halfToFloatF16c(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = float16ToFloat(in[i]);
}

void floatToFloat16(const float* in, std::uint16_t* out, std::size_t n) {
  if (hasF16c()) return floatToHalfF16c(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = floatToFloat16(in[i]);
}

}  // namespace arrays
