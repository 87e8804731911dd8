// Element types of arrays: the enumeration, sizes and names, the promotion
// rule of mixed operations, and the half-precision conversions (rounding to
// nearest even) that every kernel uses to read and write float16/bfloat16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace arrays {

enum class Dtype : std::uint8_t {
  Bool,
  UInt8,
  UInt16,
  UInt32,
  Int8,
  Int16,
  Int32,
  Int64,
  Float16,
  BFloat16,
  Float32,
};

// Short aliases in the style model code is written in: arrays::float32 etc.
inline constexpr Dtype bool_ = Dtype::Bool;
inline constexpr Dtype uint8 = Dtype::UInt8;
inline constexpr Dtype uint16 = Dtype::UInt16;
inline constexpr Dtype uint32 = Dtype::UInt32;
inline constexpr Dtype int8 = Dtype::Int8;
inline constexpr Dtype int16 = Dtype::Int16;
inline constexpr Dtype int32 = Dtype::Int32;
inline constexpr Dtype int64 = Dtype::Int64;
inline constexpr Dtype float16 = Dtype::Float16;
inline constexpr Dtype bfloat16 = Dtype::BFloat16;
inline constexpr Dtype float32 = Dtype::Float32;

std::size_t sizeOf(Dtype d);
// Lower-case names: "float32", "bfloat16", "int32", "bool", ...
std::string_view dtypeName(Dtype d);
bool isFloating(Dtype d);
bool isInteger(Dtype d);  // bool excluded
bool isUnsigned(Dtype d);
// The type a binary operation on a and b computes in (numpy-like lattice:
// float16 with bfloat16 gives float32, int32 with uint32 gives int64).
Dtype promoteTypes(Dtype a, Dtype b);

// Storage types of the two 16-bit float formats; bits only, no arithmetic.
struct Float16 {
  std::uint16_t bits = 0;
};
struct BFloat16 {
  std::uint16_t bits = 0;
};

float float16ToFloat(std::uint16_t bits);
std::uint16_t floatToFloat16(float f);  // round to nearest even; NaN stays NaN
float bfloat16ToFloat(std::uint16_t bits);
std::uint16_t floatToBfloat16(float f);  // round to nearest even; NaN stays NaN

// Bulk conversions, using F16C instructions when the processor has them.
void float16ToFloat(const std::uint16_t* in, float* out, std::size_t n);
void floatToFloat16(const float* in, std::uint16_t* out, std::size_t n);

}  // namespace arrays
