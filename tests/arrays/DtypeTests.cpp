/*
 * Checks how float32 values narrow to two 16-bit float formats and widen back, which dtype a pair
 * of operands promotes to, and what casts and typed reads do with values that do not fit.
 * Hand-picked edge cases are compared with literal bit patterns, while the sweeps over all or
 * random patterns set the scalar functions against the bulk ones. The last test ties typed reads
 * of a float32 array to astype, so the two routes into integers have to change together.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

using namespace arrays;

namespace {

struct HalfCase {
  float in;
  std::uint16_t bits;
};

TEST(Float16Conversion, RoundsToNearestEvenAndKeepsSpecials) {
  // Near the top of the half range neighbours are 32 apart, so 65504 + 16 = 65520 is the halfway
  // point. Just above 1 they are 2^-10 apart, so 1 + 2^-11 is a tie, and the extra 2^-20 in the
  // last row shows that bits far below the last kept one still decide the rounding.
  const HalfCase cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {65504.0f, 0x7bff},  // largest finite
      {65519.0f, 0x7bff},  // below the halfway point to 65536
      {65520.0f, 0x7c00},  // halfway: rounds to even = infinity
      {1e10f, 0x7c00},
      {-1e10f, 0xfc00},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // tie between 0 and 2^-24: even is 0
      {std::ldexp(3.0f, -25), 0x0002},  // tie between 1 and 2 ulps: even is 2
      {std::ldexp(1.0f, -26), 0x0000},
      {std::ldexp(1023.0f, -24), 0x03ff},                              // largest subnormal
      {std::ldexp(1.0f, -14), 0x0400},                                 // smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},                          // tie: stays on even mantissa 0
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},                          // tie: goes up to even mantissa 2
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},  // above the tie
  };
  for (const HalfCase& c : cases) {
    EXPECT_EQ(floatToFloat16(c.in), c.bits) << c.in;
    std::uint16_t bulk = 0;
    // A count of one makes the pointer overload handle a length shorter than a vector.
    floatToFloat16(&c.in, &bulk, 1);
    EXPECT_EQ(bulk, c.bits) << c.in;
  }
  EXPECT_TRUE(std::isnan(float16ToFloat(floatToFloat16(NAN))));
  EXPECT_TRUE(std::isnan(float16ToFloat(floatToFloat16(-NAN))));
}

TEST(Float16Conversion, EveryHalfValueRoundTripsAndBulkMatchesScalar) {
  std::vector<std::uint16_t> all(65536);
  // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 65535 and the
  // loop would not end.
  for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<float> wide(65536);
  float16ToFloat(all.data(), wide.data(), all.size());
  std::vector<std::uint16_t> back(65536);
  floatToFloat16(wide.data(), back.data(), wide.size());
  for (std::uint32_t i = 0; i < 65536; ++i) {
    float scalar = float16ToFloat(all[i]);
    // NaN compares unequal to itself and its payload is not pinned down here, so these patterns
    // need only stay NaN both ways.
    if (std::isnan(scalar)) {
      EXPECT_TRUE(std::isnan(wide[i]));
      EXPECT_TRUE(std::isnan(float16ToFloat(back[i])));
      continue;
    }
    // Comparing bits tells -0 from +0, which == would not. float32 holds every non-NaN half value
    // exactly, so narrowing must give back the starting pattern.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(scalar), std::bit_cast<std::uint32_t>(wide[i])) << i;
    ASSERT_EQ(back[i], all[i]) << i;
    ASSERT_EQ(floatToFloat16(scalar), all[i]) << i;
  }
  // Random floats: the scalar path agrees with the (possibly F16C) bulk path.
  std::mt19937 rng(7);
  std::vector<float> xs(100000);
  for (float& x : xs) x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
  std::vector<std::uint16_t> hs(xs.size());
  floatToFloat16(xs.data(), hs.data(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (std::isnan(xs[i])) continue;
    ASSERT_EQ(hs[i], floatToFloat16(xs[i])) << xs[i];
  }
}

TEST(BFloat16Conversion, RoundsToNearestEvenAndKeepsSpecials) {
  // With 7 stored mantissa bits, neighbours just above 1 are 2^-7 apart: 1 + 3 * 2^-8 lies midway
  // between 0x3f81 and 0x3f82 and goes to the even one. 2^-130 is 8 steps of 2^-133, hence 0x0008.
  const HalfCase cases[] = {
      {1.0f, 0x3f80},
      {-2.0f, 0xc000},
      {INFINITY, 0x7f80},
      {-INFINITY, 0xff80},
      {1.0f + std::ldexp(1.0f, -8), 0x3f80},        // tie: even
      {1.0f + std::ldexp(3.0f, -8), 0x3f82},        // tie: up to even
      {std::numeric_limits<float>::max(), 0x7f80},  // rounds past the largest bf16
      {std::ldexp(1.0f, -133), 0x0001},             // smallest bf16 subnormal
      {std::ldexp(1.0f, -130), 0x0008},
  };
  for (const HalfCase& c : cases) EXPECT_EQ(floatToBfloat16(c.in), c.bits) << c.in;
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(NAN))));
  // A NaN whose payload sits only in the low bits must not become infinity.
  float lowNan = std::bit_cast<float>(0x7f800001u);
  // Plain truncation to the upper 16 bits would leave 0x7f80, which is infinity.
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(lowNan))));
  EXPECT_EQ(bfloat16ToFloat(0x0001), std::ldexp(1.0f, -133));
  // Arrays convert in bulk (SIMD, on the pool): random bit patterns (NaNs,
  // infinities, subnormals, ties) give the scalar conversion's bits, both ways.
  std::mt19937 rng(9);
  std::vector<float> xs(100003);
  // About a third of the values have their low 15 bits cleared. Their lower half is then 0x0000 or
  // 0x8000, and the second is an exact tie, which fully random bits would hardly ever produce.
  for (float& x : xs)
    x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()) & (rng() % 3 ? 0xffffffffu : 0xffff8000u));
  const Array narrow = Array(xs, {static_cast<std::int64_t>(xs.size())}).astype(bfloat16);
  const auto* bits = reinterpret_cast<const std::uint16_t*>(narrow.rawData());
  const std::vector<float> wide = narrow.astype(float32).toVector<float>();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(bits[i], floatToBfloat16(xs[i])) << std::bit_cast<std::uint32_t>(xs[i]);
    // Widening is a plain shift, 0x3f80 becoming 0x3f800000, so NaNs can be compared by bits here
    // as well.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::uint32_t(bits[i]) << 16) << i;
  }
}

TEST(DtypePromotion, FollowsTheLattice) {
  struct Case {
    Dtype a, b, out;
  };
  // Mixed signs go to a signed type that holds both ranges, an integer beside a float takes the
  // float's dtype whatever its width, and the two 16-bit floats meet in float32 because neither
  // holds the other's values.
  const Case cases[] = {
      {bool_, int8, int8},     {uint8, int8, int16},      {uint16, int16, int32},       {uint32, int32, int64},
      {uint8, int32, int32},   {int32, float16, float16}, {float16, bfloat16, float32}, {bfloat16, float32, float32},
      {uint32, uint8, uint32}, {int64, float32, float32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promoteTypes(c.a, c.b), c.out) << dtypeName(c.a) << "+" << dtypeName(c.b);
    EXPECT_EQ(promoteTypes(c.b, c.a), c.out);
  }
}

TEST(Astype, ConvertsBetweenAllDtypesWithSaturation) {
  Array f(std::vector<float>{-1.5f, 0.5f, 2.5f, 300.0f, NAN, -INFINITY}, {6});
  // Floats are cut toward zero and then clamped: -1.5 gives -1 in int8 but 0 in uint8, and 300
  // gives 127 or 255. NaN becomes 0 as an integer but true as a bool.
  EXPECT_EQ(f.astype(uint8).toVector<int>(), (std::vector<int>{0, 0, 2, 255, 0, 0}));
  EXPECT_EQ(f.astype(int8).toVector<int>(), (std::vector<int>{-1, 0, 2, 127, 0, -128}));
  EXPECT_EQ(f.astype(bool_).toVector<int>(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
  // Between integers the low bits are kept instead of clamping: 2^40 + 1 has 1 in its low 32 bits.
  Array big(std::vector<std::int64_t>{(std::int64_t{1} << 40) + 1, -5}, {2});
  EXPECT_EQ(big.astype(int32).toVector<std::int64_t>(), (std::vector<std::int64_t>{1, -5}));  // wraps
  for (Dtype d : {bool_, uint8, uint16, uint32, int8, int16, int32, int64, float16, bfloat16, float32}) {
    Array x = Array(std::vector<int>{0, 1, 2, 3}, {4}).astype(d);
    EXPECT_EQ(x.dtype(), d);
    std::vector<int> expect = d == bool_ ? std::vector<int>{0, 1, 1, 1} : std::vector<int>{0, 1, 2, 3};
    EXPECT_EQ(x.astype(float32).toVector<int>(), expect) << dtypeName(d);
  }
}

}  // namespace

TEST(ElementReads, FloatsOutsideAnIntegerRangeSaturateAsAstypeDoes) {
  Array f(std::vector<float>{-1.5f, 1e20f, -1e20f, NAN, INFINITY, -INFINITY, 3e9f, 2.75f}, {8});
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max(), i32min = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(f.toVector<std::int32_t>(), (std::vector<std::int32_t>{-1, i32max, i32min, 0, i32max, i32min, i32max, 2}));
  EXPECT_EQ(f.toVector<std::uint8_t>(), (std::vector<std::uint8_t>{0, 255, 0, 0, 255, 0, 255, 2}));
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max(), i64min = std::numeric_limits<std::int64_t>::min();
  // 3e9 is past the int32 maximum of 2147483647 and clamps there, but it fits int64 and float32
  // holds it exactly, so it comes back unchanged.
  EXPECT_EQ(f.toVector<std::int64_t>(),
            (std::vector<std::int64_t>{-1, i64max, i64min, 0, i64max, i64min, 3000000000, 2}));
  EXPECT_EQ(f.toVector<std::uint64_t>()[2], 0u);
  // The same values as astype gives, for the dtypes both can hold.
  EXPECT_EQ(f.astype(int32).toVector<std::int32_t>(), f.toVector<std::int32_t>());
  EXPECT_EQ(Array(1e20f).item<std::int32_t>(), i32max);
  EXPECT_EQ(Array(-1e20f).item<std::int64_t>(), i64min);
  EXPECT_EQ(Array(NAN).item<int>(), 0);
  // Near 70000 bfloat16 steps by 512, so the stored value is 70144, still above 32767, and the
  // read clamps.
  EXPECT_EQ(Array(std::vector<float>{70000.5f}, {1}).astype(bfloat16).item<std::int16_t>(),
            std::numeric_limits<std::int16_t>::max());
}
