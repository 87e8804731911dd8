// Block dequantisation of "weight_scale_inv" grids (a [200, 300] weight over
// a [2, 3] grid, whichever of the two entries is visited first; an orphan
// grid; grids that do not match) and the decoding of 8-bit floating-point
// codes, checked code by code against the formats' definitions.
#include <LMCommon/loading/BlockScaledWeights.hpp>
#include <LMCommon/loading/ScaledWeights.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// The engine's sequence is fixed by the standard but the distribution's is not, so the numbers can
// differ between standard libraries; the tests compare with the generated input and never with
// literals.
std::vector<float> randomValues(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> out(count);
  for (float& v : out) v = dist(gen);
  return out;
}

// An e4m3 ("fn") code's value: bias 7, three mantissa bits, subnormals, one
// NaN pattern per sign and no infinities.
double e4m3Value(unsigned code) {
  // For normal codes 8 + mantissa restores the hidden bit, and the exponent is lowered by 7 for
  // the bias and 3 for the mantissa bits. Code 56 has exponent 7 and mantissa 0: 8 * 2^-3 = 1.
  // Exponent 15 still holds numbers below mantissa 7, up to 14 * 2^5 = 448.
  const int sign = code >> 7, exponent = (code >> 3) & 15, mantissa = code & 7;
  if (exponent == 15 && mantissa == 7) return NAN;
  const double magnitude = exponent == 0 ? std::ldexp(mantissa, -9) : std::ldexp(8 + mantissa, exponent - 10);
  return sign ? -magnitude : magnitude;
}

// An e5m2 code's value: bias 15, two mantissa bits, infinities and NaN.
double e5m2Value(unsigned code) {
  // Same scheme with two mantissa bits: code 60 has exponent 15 and mantissa 0, so 4 * 2^-2 = 1.
  const int sign = code >> 7, exponent = (code >> 2) & 31, mantissa = code & 3;
  double magnitude = exponent == 0 ? std::ldexp(mantissa, -16) : std::ldexp(4 + mantissa, exponent - 17);
  // Overrides the number computed above; the sign is applied afterwards, so code 252 becomes minus
  // infinity.
  if (exponent == 31) magnitude = mantissa ? NAN : INFINITY;
  return sign ? -magnitude : magnitude;
}

// The tensor's shape is stored apart from the flat array of 256 bytes, so a test can change one
// without the other.
arrays::RawTensor allCodes(const std::string& dtype) {
  std::vector<std::uint8_t> codes(256);
  for (unsigned c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
  return {dtype, {16, 16}, arrays::Array(codes, {256})};
}

}  // namespace

TEST(BlockScaledWeights, EachBlockIsScaledByItsOwnGridValueWhicheverEntryComesFirst) {
  // Neither side is a multiple of 128: the rows split into 128 + 72 and the columns into 128 + 128
  // + 44, which gives the 2 by 3 grid and cut-off blocks at both edges.
  const std::int64_t m = 200, n = 300;
  const std::vector<float> w = randomValues(static_cast<std::size_t>(m * n), 3);
  const std::vector<float> s = {0.5f, 2.0f, -1.0f, 3.0f, 0.25f, 4.0f};
  const arrays::Array weight = arrays::astype(arrays::Array(w, {m, n}), arrays::Dtype::BFloat16);
  // The expectation starts from the values as bfloat16 holds them, so the first rounding does not
  // count as an error.
  const std::vector<float> stored = arrays::astype(weight, arrays::Dtype::Float32).toVector<float>();
  // "a.weight" sorts before its grid; "b.weight_z" after its grid
  // "b.weight_scale_inv_z", so the grid is met first.
  for (const auto& [weightKey, scaleKey] : {std::pair<std::string, std::string>{"a.weight", "a.weight_scale_inv"},
                                            {"b.weight_z", "b.weight_scale_inv_z"}}) {
    SCOPED_TRACE(weightKey);
    const LMCommon::WeightMap resolved =
        LMCommon::dequantizeBlockScaledWeights({{weightKey, weight},
                                                {scaleKey, arrays::Array(s, {2, 3})},
                                                {"c.bias", arrays::Array(std::vector<float>{1, 2})}});
    // The weight and the unrelated bias remain; the grid has been used up.
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved.count(scaleKey), 0u);
    const arrays::Array& out = resolved.at(weightKey);
    ASSERT_EQ(out.shape(), (arrays::Shape{m, n}));
    EXPECT_EQ(out.dtype(), arrays::Dtype::BFloat16);
    const std::vector<float> values = arrays::astype(out, arrays::Dtype::Float32).toVector<float>();
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t c = 0; c < n; ++c) {
        // Integer division finds the block: row 150, column 260 gives 1 * 3 + 2 = 5, so the factor
        // is 4.
        const double want = static_cast<double>(stored[r * n + c]) * s[(r / 128) * 3 + c / 128];
        // Rounding to bfloat16 costs at most 1/256 of the value, so 1/128 leaves room; the
        // constant covers products near zero.
        ASSERT_NEAR(values[r * n + c], want, std::abs(want) / 128 + 1e-6) << r << ", " << c;
      }
    EXPECT_EQ(resolved.at("c.bias").toVector<float>(), (std::vector<float>{1, 2}));
  }
}

TEST(BlockScaledWeights, AnOrphanGridIsDroppedAndAMismatchedGridRefusedByName) {
  const arrays::Array weight(randomValues(64 * 64, 4), {64, 64});
  const LMCommon::WeightMap resolved = LMCommon::dequantizeBlockScaledWeights(
      {{"x.weight", weight}, {"y.weight_scale_inv", arrays::Array(std::vector<float>{2.0f}, {1, 1})}});
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved.at("x.weight").toVector<float>(), weight.toVector<float>());

  EXPECT_TRUE(LMCommon::dequantizeBlockScaledWeights({}).empty());
  // Caught by hand because the message must name the weight, its shape and the grid it needs. A 64
  // by 64 weight fits in one block, hence [1, 1].
  try {
    LMCommon::dequantizeBlockScaledWeights(
        {{"x.weight", weight}, {"x.weight_scale_inv", arrays::Array(std::vector<float>{1, 2}, {1, 2})}});
    ADD_FAILURE() << "a [1, 2] grid for a [64, 64] weight was accepted";
  } catch (const LMCommon::ModelFactoryError& e) {
    EXPECT_NE(std::string(e.what()).find("\"x.weight\" [64, 64] needs a scale grid [1, 1]"), std::string::npos)
        << e.what();
  }
}

TEST(FP8Codes, EveryCodeDecodesToItsValue) {
  for (const char* dtype : {"F8_E4M3", "F8_E5M2"}) {
    SCOPED_TRACE(dtype);
    ASSERT_TRUE(LMCommon::isDecodedFP8Dtype(dtype));
    const arrays::Array decoded = LMCommon::decodeFP8Tensor(allCodes(dtype));
    ASSERT_EQ(decoded.shape(), (arrays::Shape{16, 16}));
    const std::vector<float> values = arrays::astype(decoded, arrays::Dtype::Float32).toVector<float>();
    for (unsigned c = 0; c < 256; ++c) {
      const double want = std::string(dtype) == "F8_E4M3" ? e4m3Value(c) : e5m2Value(c);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(values[c])) << "code " << c;
      else
        EXPECT_EQ(values[c], want) << "code " << c;
    }
  }
  EXPECT_FALSE(LMCommon::isDecodedFP8Dtype("F64"));
  arrays::RawTensor cut = allCodes("F8_E5M2");
  // Now claims 16 * 17 = 272 codes while 256 bytes are present.
  cut.shape = {16, 17};
  EXPECT_THROW(LMCommon::decodeFP8Tensor(cut), arrays::SafetensorsError);
}
