/*
 * Checks group-wise affine quantisation by packing float matrices and decoding them again. The
 * parameterised tests run each combination from allCases() through quantizeAffine, wrap the
 * resulting buffers in a QuantizedMatrix, which holds plain pointers into them, and compare what
 * dequantizeAffine returns with the input. One such test allows a computed error bound, the other
 * demands equality on values chosen to be representable. Separate tests pin down the bit order of
 * packInts and unpackInts, and the case of a group whose values are all equal.
 */
#include <arrays/kernels/Quantize.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <string>

namespace arrays::kernels {
namespace {

using testing::randomValues;

struct QuantizeCase {
  int bits;
  int groupSize;
  ScalarType scaleType;
};

void PrintTo(const QuantizeCase& c, std::ostream* os) { *os << c.bits << " bits, group " << c.groupSize; }

// The scale type must be part of the name: googletest needs unique names made of letters, digits
// and underscores, and cases may differ in that type alone. An example is bits4_group64_bf16.
std::string quantizeCaseName(const ::testing::TestParamInfo<QuantizeCase>& info) {
  const char* t = info.param.scaleType == ScalarType::Float32   ? "f32"
                  : info.param.scaleType == ScalarType::Float16 ? "f16"
                                                                : "bf16";
  return "bits" + std::to_string(info.param.bits) + "_group" + std::to_string(info.param.groupSize) + "_" + t;
}

std::vector<QuantizeCase> allCases() {
  std::vector<QuantizeCase> cases;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int g : {32, 64, 128})
      for (ScalarType t : {ScalarType::Float32, ScalarType::Float16, ScalarType::BFloat16})
        cases.push_back({bits, g, t});
  return cases;
}

// Largest relative error of rounding to the type: 2^-11 for an 11-bit significand, 2^-8 for an
// 8-bit one, and for Float32 a little more than 2^-24. Any other type gives 0, which leaves no
// rounding allowance in the bounds.
double unitRoundoff(ScalarType t) {
  switch (t) {
    case ScalarType::Float32: return 1e-7;
    case ScalarType::Float16: return std::ldexp(1.0, -11);
    case ScalarType::BFloat16: return std::ldexp(1.0, -8);
  }
  return 0;
}

class QuantizeRoundTrip : public ::testing::TestWithParam<QuantizeCase> {};

// Every element comes back within half a step of its group, plus what
// rounding the scale and bias to their storage type can add.
TEST_P(QuantizeRoundTrip, DequantizedErrorStaysWithinHalfAStep) {
  const QuantizeCase c = GetParam();
  // 384 is a multiple of each group size tested, giving 12, 6 or 3 whole groups per row.
  const std::size_t rows = 5, cols = 384;
  std::mt19937 rng(c.bits * 1000 + c.groupSize);
  auto w = randomValues(ScalarType::Float32, rows * cols, rng, -2.0f, 3.0f);
  QuantLayout layout{c.bits, c.groupSize};
  const std::size_t groups = groupsPerRow(cols, c.groupSize);
  std::vector<std::uint32_t> packed(rows * packedWords(cols, c.bits));
  std::vector<std::uint8_t> scales(rows * groups * scalarSize(c.scaleType));
  std::vector<std::uint8_t> biases(scales.size());
  quantizeAffine(w.data(), ScalarType::Float32, rows, cols, layout, packed.data(), scales.data(), biases.data(),
                 c.scaleType);

  QuantizedMatrix m{packed.data(), scales.data(), biases.data(), c.scaleType, rows, cols, layout};
  std::vector<float> back(rows * cols);
  dequantizeAffine(m, back.data(), ScalarType::Float32);

  const double levels = (1 << c.bits) - 1;
  const double u = unitRoundoff(c.scaleType);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < groups; ++g) {
      double s = loadScalar(scales.data(), c.scaleType, r * groups + g);
      double b = loadScalar(biases.data(), c.scaleType, r * groups + g);
      ASSERT_GT(s, 0.0);
      // A value decodes as q * s + b with q at most levels, so relative errors of u in s and b
      // move it by at most u * (levels * s + |b|). With 4 bits, s = 1/3, b = -2 and bfloat16, that
      // is 7/256, about 0.027, beside a half step of 0.167.
      double bound = 0.5 * s + u * (levels * s + std::abs(b)) + 1e-6;
      for (std::size_t i = 0; i < std::size_t(c.groupSize); ++i) {
        std::size_t at = r * cols + g * c.groupSize + i;
        ASSERT_LE(std::abs(double(back[at]) - w.value[at]), bound) << "row " << r << " group " << g << " element " << i;
      }
      // The step is the group's range over the levels, as rounded.
      double lo = 1e9, hi = -1e9;
      for (std::size_t i = 0; i < std::size_t(c.groupSize); ++i) {
        lo = std::min<double>(lo, w.value[r * cols + g * c.groupSize + i]);
        hi = std::max<double>(hi, w.value[r * cols + g * c.groupSize + i]);
      }
      EXPECT_NEAR(s, (hi - lo) / levels, u * s * 2 + 1e-7);
    }
  }
}

// Values already on a grid that the storage type holds exactly come back
// unchanged.
TEST_P(QuantizeRoundTrip, GridValuesRoundTripExactly) {
  const QuantizeCase c = GetParam();
  const std::size_t rows = 2, cols = 256;
  const int levels = (1 << c.bits) - 1;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, levels);
  std::vector<float> w(rows * cols);
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Each group needs both end codes, so that its range is exactly levels * 0.25 and the step
    // comes out as 0.25. Values are (q - 4) / 4 with |q - 4| at most 251, which fits bfloat16's 8
    // significant bits.
    int q = (i % c.groupSize == 0) ? 0 : (i % c.groupSize == 1) ? levels : pick(rng);
    w[i] = 0.25f * q - 1.0f;
  }
  QuantLayout layout{c.bits, c.groupSize};
  const std::size_t groups = groupsPerRow(cols, c.groupSize);
  std::vector<std::uint32_t> packed(rows * packedWords(cols, c.bits));
  // Four bytes per entry is room for the widest scale type, Float32.
  std::vector<std::uint8_t> scales(rows * groups * 4), biases(rows * groups * 4);
  quantizeAffine(w.data(), ScalarType::Float32, rows, cols, layout, packed.data(), scales.data(), biases.data(),
                 c.scaleType);
  QuantizedMatrix m{packed.data(), scales.data(), biases.data(), c.scaleType, rows, cols, layout};
  std::vector<std::uint16_t> back16(rows * cols);
  dequantizeAffine(m, back16.data(), ScalarType::BFloat16);
  for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(bf16ToFloat(back16[i]), w[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, QuantizeRoundTrip, ::testing::ValuesIn(allCases()), quantizeCaseName);

// Element i occupies bits [i*bits, (i+1)*bits) of the row's little-endian bit
// stream, so 3, 5 and 6-bit values straddle words.
TEST(QuantizePacking, BitsRunContiguouslyFromTheLeastSignificantBit) {
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    std::vector<std::uint8_t> ints(64);
    // 7 is odd, so the codes repeat only after 2^bits elements; up to 6 bits, the 64 elements
    // cover every code.
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::uint8_t>((i * 7 + 3) % (1 << bits));
    std::vector<std::uint32_t> words(packedWords(ints.size(), bits));
    packInts(ints.data(), bits, ints.size(), words.data());
    for (std::size_t i = 0; i < ints.size(); ++i) {
      unsigned value = 0;
      for (int j = 0; j < bits; ++j) {
        // At 3 bits, element 10 takes bits 30 to 32: two from word 0 and one from word 1.
        std::size_t bit = i * bits + j;
        value |= ((words[bit / 32] >> (bit % 32)) & 1u) << j;
      }
      ASSERT_EQ(value, ints[i]) << "bits " << bits << " element " << i;
    }
    std::vector<std::uint8_t> back(ints.size());
    unpackInts(words.data(), bits, ints.size(), back.data());
    EXPECT_EQ(back, ints) << "bits " << bits;
  }
  // The 4-bit layout stated plainly: the first element in the lowest nibble.
  std::vector<std::uint8_t> ints{1, 2, 3, 4, 5, 6, 7, 8};
  // 32 elements of 4 bits fill exactly the four words below.
  ints.resize(32, 0);
  std::uint32_t words[4];
  packInts(ints.data(), 4, 32, words);
  EXPECT_EQ(words[0], 0x87654321u);
}

TEST(QuantizeAffine, ConstantGroupDequantizesToItsValue) {
  std::vector<float> w(64, 0.5f);
  std::vector<std::uint32_t> packed(packedWords(64, 4));
  // Starting at -1 shows that the scale is really written. With a scale of 0 the codes no longer
  // matter, and the bias alone must carry 0.5.
  float scale = -1, bias = -1;
  quantizeAffine(w.data(), ScalarType::Float32, 1, 64, {4, 64}, packed.data(), &scale, &bias, ScalarType::Float32);
  EXPECT_EQ(scale, 0.0f);
  QuantizedMatrix m{packed.data(), &scale, &bias, ScalarType::Float32, 1, 64, {4, 64}};
  std::vector<float> back(64);
  dequantizeAffine(m, back.data(), ScalarType::Float32);
  for (float v : back) EXPECT_EQ(v, 0.5f);
}

}  // namespace
}  // namespace arrays::kernels
