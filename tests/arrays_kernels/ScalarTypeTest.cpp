/*
 * Checks the conversions between float and two 16-bit float formats against exact bit patterns,
 * with ties, the overflow edge, very small values and NaN among the inputs.
 */
#include <arrays/kernels/ScalarType.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace arrays::kernels {
namespace {

TEST(HalfConversion, RoundsToNearestEvenAndSaturatesToInfinity) {
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so it becomes infinity,
  // while 65519 still rounds down to 65504.
  struct Row {
    float in;
    std::uint16_t half;
  } rows[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -14), 0x0400},
      {0.0f, 0x0000},
      {std::ldexp(3.0f, -25), 0x0002},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(floatToF16(r.in), r.half) << r.in;
    if (r.half != 0x7c00) {
      EXPECT_EQ(f16ToFloat(r.half), roundTo(ScalarType::Float16, r.in));
    }
  }
  EXPECT_TRUE(std::isnan(f16ToFloat(floatToF16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(BFloat16Conversion, RoundsToNearestEven) {
  EXPECT_EQ(floatToBf16(1.0f), 0x3f80);
  EXPECT_EQ(floatToBf16(1.0f + std::ldexp(1.0f, -8)), 0x3f80);  // tie goes to even
  // 3/256 is one and a half steps of 1/128, so the tie between 0x3f81 and 0x3f82 goes up to the
  // even pattern.
  EXPECT_EQ(floatToBf16(1.0f + std::ldexp(3.0f, -8)), 0x3f82);
  EXPECT_EQ(bf16ToFloat(0xc040), -3.0f);
  EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(std::numeric_limits<float>::quiet_NaN()))));
}

}  // namespace
}  // namespace arrays::kernels
