/*
 * Tests the microscaled formats mxfp4, mxfp8 and nvfp4, from single codes through quantisation to
 * matrix products. The ref functions decode codes and scales independently, and makeMicroscaled
 * uses them to pair a kernel-quantised matrix with its expected float values. Product tests
 * multiply those values in double precision and compare on the SIMD targets the CPU supports.
 * Tests that change the global SIMD target or thread count set it back to 0 at the end, so that
 * later tests do not inherit it.
 */
#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/QuantMatmul.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace arrays::kernels {
namespace {

using testing::randomValues;
using testing::referenceProduct;

// Decoding written out from the format definitions, independent of the
// kernels' own tables.
float refE2m1(std::uint8_t c) {
  // The low three bits index the magnitude and bit 3 is the sign, so code 13 (8 + 5) is -3. Code 8
  // gives -0, which the round-trip test relies on.
  static const float magnitude[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  return (c & 8) ? -magnitude[c & 7] : magnitude[c & 7];
}

float refE4m3(std::uint8_t c) {
  const int e = (c >> 3) & 15, m = c & 7;
  if (e == 15 && m == 7) return std::numeric_limits<float>::quiet_NaN();
  // The exponent bias is 7: 0x38 has e = 7, m = 0 and decodes to 1.0. With e = 0 there is no
  // implicit leading one, so the value is m/8 · 2^-6 = m/512. As e = 15, m = 7 is NaN, the largest
  // finite value is 1.75 · 2^8 = 448.
  const float a = e == 0 ? float(m) / 512.0f : std::ldexp(1.0f + float(m) / 8.0f, e - 7);
  return (c & 0x80) ? -a : a;
}

float refScale(QuantFormat f, std::uint8_t s, float global) {
  // nvfp4 stores its scale as an E4M3 code times a matrix-wide factor; the other two store a bare
  // power of two with bias 127. Scale 255 is not turned into NaN here, so use this for finite
  // groups only.
  return f == QuantFormat::nvfp4 ? refE4m3(s) * global : std::ldexp(1.0f, int(s) - 127);
}

int bitsOf(QuantFormat f) { return f == QuantFormat::mxfp8 ? 8 : 4; }

std::uint8_t codeAt(const std::uint32_t* row, int bits, std::size_t i) {
  // Codes fill each 32-bit word from the low bits up: 4-bit code 9 sits in word 36 / 32 = 1 at bit
  // 4. A code cannot straddle two words because 4 and 8 both divide 32.
  return static_cast<std::uint8_t>((row[i * bits / 32] >> (i * bits % 32)) & ((1u << bits) - 1));
}

// Distance from v to the nearest finite element value of the format.
float nearestDistance(QuantFormat f, float v) {
  // Tries every code of the format, so values beyond the largest one measure their distance to the
  // saturated end. NaN codes are skipped, as they would spoil the minimum.
  float best = INFINITY;
  for (int c = 0; c < (f == QuantFormat::mxfp8 ? 256 : 16); ++c) {
    const float g = f == QuantFormat::mxfp8 ? refE4m3(std::uint8_t(c)) : refE2m1(std::uint8_t(c));
    if (!std::isnan(g)) best = std::min(best, std::fabs(g - v));
  }
  return best;
}

const char* formatName(QuantFormat f) {
  switch (f) {
    case QuantFormat::mxfp4: return "mxfp4";
    case QuantFormat::mxfp8: return "mxfp8";
    case QuantFormat::nvfp4: return "nvfp4";
    default: return "affine";
  }
}

// A random matrix in a microscaled format with its values decoded by the
// reference decoder.
struct Microscaled {
  std::vector<float> source;
  std::vector<std::uint32_t> packed;
  std::vector<std::uint8_t> scales;
  std::vector<float> dequantized;
  // Holds raw pointers into packed and scales above. Moving the struct keeps them valid, since the
  // vectors hand over their buffers, but in a copy they would still point into the original.
  QuantizedMatrix matrix;
};

Microscaled makeMicroscaled(std::size_t rows, std::size_t cols, QuantLayout layout, float global, std::mt19937& rng,
                            float spread = 1.0f) {
  Microscaled q;
  q.source = randomValues(ScalarType::Float32, rows * cols, rng, -spread, spread).value;
  // Each row starts on a fresh word and a fresh group, so row r begins at r * words and r *
  // groups. For 160 columns of 4-bit codes that is 20 words per row.
  const std::size_t groups = groupsPerRow(cols, layout.groupSize), words = packedWords(cols, layout.bits);
  q.packed.assign(rows * words, 0);
  q.scales.assign(rows * groups, 0);
  quantizeMicroscaled(q.source.data(), ScalarType::Float32, rows, cols, layout, q.packed.data(), q.scales.data(),
                      global);
  q.matrix.packed = q.packed.data();
  q.matrix.scales = q.scales.data();
  q.matrix.rows = rows;
  q.matrix.cols = cols;
  q.matrix.layout = layout;
  q.matrix.globalScale = global;
  q.dequantized.resize(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < cols; ++i) {
      const std::uint8_t c = codeAt(q.packed.data() + r * words, layout.bits, i);
      const float v = layout.format == QuantFormat::mxfp8 ? refE4m3(c) : refE2m1(c);
      // Elements share a scale in runs of groupSize along the row: with groups of 16, column 35
      // uses scale 2 of its row.
      q.dequantized[r * cols + i] =
          v * refScale(layout.format, q.scales[r * groups + i / std::size_t(layout.groupSize)], global);
    }
  return q;
}

struct MicroscaledCase {
  QuantFormat format;
  int groupSize;
  float globalScale;
};

void PrintTo(const MicroscaledCase& c, std::ostream* os) {
  *os << formatName(c.format) << " group " << c.groupSize << " global " << c.globalScale;
}

// nvfp4 is run with both group sizes, and once with a global factor other than 1, which would
// expose a path that ignores the factor.
const MicroscaledCase kCases[] = {{QuantFormat::mxfp4, 32, 1.0f},
                                  {QuantFormat::mxfp8, 32, 1.0f},
                                  {QuantFormat::nvfp4, 16, 1.0f},
                                  {QuantFormat::nvfp4, 32, 1.0f},
                                  {QuantFormat::nvfp4, 16, 1.0f / 1024.0f}};

TEST(MicroscalingCodes, DecodeEveryCodeAndRoundToTheNearestWithTiesToEven) {
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(e2m1ToFloat(std::uint8_t(c)), refE2m1(std::uint8_t(c))) << c;
    // Code 8 is -0, and a plain comparison with 0 would not tell it apart from code 0; comparing
    // codes does.
    EXPECT_EQ(floatToE2m1(refE2m1(std::uint8_t(c))), c) << c;  // -0 keeps its sign
  }
  for (int c = 0; c < 256; ++c) {
    const float v = refE4m3(std::uint8_t(c));
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(e4m3ToFloat(std::uint8_t(c)))) << c;
      continue;
    }
    EXPECT_EQ(e4m3ToFloat(std::uint8_t(c)), v) << c;
    // Each finite value is exactly representable, so encoding must return the very code it came
    // from, including 0x80 for -0.
    EXPECT_EQ(floatToE4m3(v), c) << c;
  }
  struct Rounding {
    float value;
    float e2m1;
  };
  // Midpoints go to the even mantissa; beyond 6 saturates.
  for (Rounding r : {Rounding{0.25f, 0.0f},
                     {0.26f, 0.5f},
                     {0.75f, 1.0f},
                     {1.25f, 1.0f},
                     {1.75f, 2.0f},
                     {2.5f, 2.0f},
                     {3.5f, 4.0f},
                     {5.0f, 4.0f},
                     {5.01f, 6.0f},
                     {100.0f, 6.0f},
                     {-2.6f, -3.0f}})
    EXPECT_EQ(refE2m1(floatToE2m1(r.value)), r.e2m1) << r.value;
  struct E4m3Rounding {
    float value;
    std::uint8_t code;
  };
  // 1.0625 lies midway between 1.0 (0x38) and 1.125 (0x39) and goes to the even code; 1.1875 is
  // midway between 0x39 and 0x3A and goes up. The same holds among the smallest values: 3/1024 is
  // 1.5 steps of 1/512 and rounds to 2. Above 448 the result saturates at 0x7E instead of becoming
  // NaN.
  for (E4m3Rounding r : {E4m3Rounding{1.0625f, 0x38},
                         {1.1875f, 0x3A},
                         {3.0f / 1024.0f, 0x02},
                         {1.0f / 1024.0f, 0x00},
                         {1.01f / 1024.0f, 0x01},
                         {448.0f, 0x7E},
                         {1e6f, 0x7E},
                         {-1e6f, 0xFE},
                         {0.015625f, 0x08},
                         {0.0f, 0x00}})
    EXPECT_EQ(floatToE4m3(r.value), r.code) << r.value;
  // The mask drops the sign bit, so a NaN of either sign is accepted.
  EXPECT_EQ(floatToE4m3(std::numeric_limits<float>::quiet_NaN()) & 0x7F, 0x7F);
  EXPECT_EQ(e8m0ToFloat(127), 1.0f);
  // 2^-127 is below the smallest normal float32, so the decoder must produce a subnormal instead
  // of zero.
  EXPECT_EQ(e8m0ToFloat(0), std::ldexp(1.0f, -127));
  EXPECT_EQ(e8m0ToFloat(254), std::ldexp(1.0f, 127));
  EXPECT_TRUE(std::isnan(e8m0ToFloat(255)));
}

// Every value is stored as the element code nearest to it divided by its
// group's scale, and the scale follows the format's rule.
TEST(MicroscaledQuantize, ScalesFollowTheRuleAndCodesAreTheNearest) {
  std::mt19937 rng(3);
  for (const MicroscaledCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const QuantLayout layout{bitsOf(c.format), c.groupSize, c.format};
    const std::size_t rows = 6, cols = 128, G = std::size_t(c.groupSize), groups = cols / G;
    // Spread over many binades so the scales differ between groups.
    Microscaled q = makeMicroscaled(rows, cols, layout, c.globalScale, rng);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < cols; ++i) q.source[r * cols + i] *= std::ldexp(1.0f, int(r) * 3 - 9);
    // The rows were rescaled by 2^-9 up to 2^6, so the matrix is quantised again into the same
    // buffers. From here q.dequantized describes the earlier values and must not be used.
    quantizeMicroscaled(q.source.data(), ScalarType::Float32, rows, cols, layout, q.packed.data(), q.scales.data(),
                        c.globalScale);
    const std::size_t words = packedWords(cols, layout.bits);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t g = 0; g < groups; ++g) {
        float amax = 0.0f;
        for (std::size_t i = 0; i < G; ++i) amax = std::max(amax, std::fabs(q.source[r * cols + g * G + i]));
        const std::uint8_t s = q.scales[r * groups + g];
        if (c.format == QuantFormat::nvfp4) {
          // The scale maps the group's largest magnitude to 6, the top element value: amax = 0.9
          // with a global factor of 1 asks for 0.15. That must then be rounded to the nearest E4M3
          // value, which is what the next check allows for.
          const float want = amax / 6.0f / c.globalScale;
          ASSERT_LE(std::fabs(refE4m3(s) - want), nearestDistance(QuantFormat::mxfp8, want) * 1.0001f);
        } else {
          // This is the exponent of the largest element value: 448 = 1.75 · 2^8 and 6 = 1.5 · 2^2.
          // For mxfp4, amax = 0.9 has exponent -1, so the scale is 2^-3, stored as 124.
          const int emax = c.format == QuantFormat::mxfp8 ? 8 : 2;
          ASSERT_EQ(int(s) - 127, int(std::floor(std::log2(amax))) - emax) << "row " << r << " group " << g;
        }
        const float scale = refScale(c.format, s, c.globalScale);
        for (std::size_t i = g * G; i < (g + 1) * G; ++i) {
          const std::uint8_t code = codeAt(q.packed.data() + r * words, layout.bits, i);
          const float v = q.source[r * cols + i] / scale;
          const float got = c.format == QuantFormat::mxfp8 ? refE4m3(code) : refE2m1(code);
          // Saturation is covered too: 0.9 / 2^-3 = 7.2 exceeds 6, and the nearest distance is
          // then 1.2. The small slack absorbs float rounding in the division and the distance.
          ASSERT_LE(std::fabs(got - v), nearestDistance(c.format, v) * 1.0001f + 1e-6f) << "element " << i;
        }
      }
  }
}

TEST(MicroscaledQuantize, ZeroAndNonFiniteGroups) {
  std::vector<float> w(64, 0.0f);
  // With groups of 32, index 40 falls in the second group, so the first stays all zeros and the
  // two outcomes can be told apart.
  w[40] = INFINITY;
  for (QuantFormat f : {QuantFormat::mxfp4, QuantFormat::mxfp8}) {
    // Buffers start with non-zero bits, so a quantiser that skips writing a zero group is caught.
    std::vector<std::uint32_t> packed(64 * bitsOf(f) / 32, 0xFFFFFFFFu);
    std::vector<std::uint8_t> scales(2, 7);
    quantizeMicroscaled(w.data(), ScalarType::Float32, 1, 64, {bitsOf(f), 32, f}, packed.data(), scales.data(), 1.0f);
    EXPECT_EQ(scales[0], 0);     // all zeros: the smallest scale
    EXPECT_EQ(scales[1], 0xFF);  // an infinity: the NaN scale
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(codeAt(packed.data(), bitsOf(f), i) & 0x7F, 0) << i;
  }
  std::vector<std::uint32_t> packed(4, 0xFFFFFFFFu);
  std::vector<std::uint8_t> scales(2, 7);
  // Only the first 32 values are passed, which leaves the infinity out: both groups of 16 are
  // zeros.
  quantizeMicroscaled(w.data(), ScalarType::Float32, 1, 32, {4, 16, QuantFormat::nvfp4}, packed.data(), scales.data(),
                      1.0f);
  EXPECT_EQ(scales[0], 0);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(codeAt(packed.data(), 4, i), 0) << i;
}

// The 4-bit decode path (few rows, transposed, on AVX2/AVX-512) rounds each
// group of activations to int8 with step a_g = max|x| / 127 over the group:
// the error of a product is at most Σ_i |w_i| · a_g / 2.
std::vector<double> int8ActivationBound(const Microscaled& w, const std::vector<float>& x, std::size_t M) {
  const QuantizedMatrix& m = w.matrix;
  // Counts whole groups only, so K has to be a multiple of G. The column counts used below satisfy
  // this, since 176 is paired with groups of 16 alone.
  const std::size_t K = m.cols, G = static_cast<std::size_t>(m.layout.groupSize);
  std::vector<double> out(M * m.rows, 0.0);
  for (std::size_t row = 0; row < M; ++row)
    for (std::size_t r = 0; r < m.rows; ++r)
      for (std::size_t g = 0; g < K / G; ++g) {
        double amax = 0.0, weights = 0.0;
        for (std::size_t i = g * G; i < (g + 1) * G; ++i) {
          amax = std::max(amax, std::fabs(double(x[row * K + i])));
          weights += std::fabs(double(w.dequantized[r * K + i]));
        }
        // Half a step is amax / 127 / 2 = amax / 254. A group whose largest activation is 2 can
        // thus be off by about 0.0079 per unit of absolute weight.
        out[row * m.rows + r] += weights * amax / 254.0;
      }
  return out;
}

// Products over every SIMD target this CPU runs (and the portable fallback),
// decode-shaped and prefill-shaped, transposed and not, equal the product
// with the reference-decoded weights up to float rounding (and the int8
// activation rounding of the 4-bit decode path).
TEST(MicroscaledProduct, EveryTargetEqualsTheProductWithDecodedWeights) {
  std::mt19937 rng(11);
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    // Restricts dispatch to this one target, so the kernels called below run its code path instead
    // of the best one available.
    hwy::SetSupportedTargetsForTest(target);
    for (const MicroscaledCase& c : kCases) {
      const QuantLayout layout{bitsOf(c.format), c.groupSize, c.format};
      for (std::size_t M : {1, 3, 20}) {
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + " " + ::testing::PrintToString(c) + " M " +
                     std::to_string(M));
        // 160 ends in half a 64-value run; 176 is no multiple of 32.
        const std::size_t N = 37, K = c.groupSize == 16 && M == 3 ? 176 : 160;
        // The spread follows the global factor, so the group scales stay near 2 / 6 whether the
        // factor is 1 or 1/1024.
        Microscaled w = makeMicroscaled(N, K, layout, c.globalScale, rng, c.globalScale * 2.0f);
        auto x = randomValues(ScalarType::Float32, M * K, rng, -2.0f, 2.0f);
        std::vector<float> y(M * N, -7.0f);
        quantizedMatmulTransposed(x.value.data(), M, w.matrix, y.data());
        std::vector<double> magnitude;
        auto want = referenceProduct(x.value, K, w.dequantized, K, true, M, N, K, &magnitude);
        std::vector<double> extra(y.size(), 0.0);
        // The allowance is applied to 4-bit formats whatever the target and M, so it is looser
        // than needed on paths that keep float activations.
        if (layout.bits == 4) extra = int8ActivationBound(w, x.value, M);
        for (std::size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], want[i], 1e-5 * magnitude[i] + 1e-6 + extra[i]) << "transposed, element " << i;

        // Quantised along the output dimension: w is [K rows, N2 columns].
        const std::size_t K2 = 24, N2 = 96;
        // Groups now run along the output axis, and 96 columns hold whole groups of both 16 and
        // 32. No activation allowance is added in this comparison.
        Microscaled v = makeMicroscaled(K2, N2, layout, c.globalScale, rng, c.globalScale * 2.0f);
        auto x2 = randomValues(ScalarType::Float32, M * K2, rng, -2.0f, 2.0f);
        std::vector<float> y2(M * N2, -7.0f);
        quantizedMatmul(x2.value.data(), M, v.matrix, y2.data());
        auto want2 = referenceProduct(x2.value, K2, v.dequantized, N2, false, M, N2, K2, &magnitude);
        for (std::size_t i = 0; i < y2.size(); ++i)
          ASSERT_NEAR(y2[i], want2[i], 1e-5 * magnitude[i] + 1e-6) << "untransposed, element " << i;

        std::vector<float> all(N * K);
        dequantizeAffine(w.matrix, all.data(), ScalarType::Float32);
        // Exact equality is fair: code and scale have few significant bits and the global factors
        // are powers of two, so their product needs no rounding in float32.
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], w.dequantized[i]) << "dequantized " << i;
      }
    }
  }
  // Passing 0 returns Highway to its normal target detection.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(MicroscaledProduct, NaNCodesAndScalesReadAsNaN) {
  // Eight words hold the 32 one-byte codes of a single group. The matrix points at these vectors,
  // so the later edits to packed and scales take effect without rebuilding it.
  std::vector<std::uint32_t> packed(8, 0);
  packed[0] = 0x7Fu;  // e4m3 NaN in element 0
  std::vector<std::uint8_t> scales{127};
  QuantizedMatrix m;
  m.packed = packed.data();
  m.scales = scales.data();
  m.rows = 1;
  m.cols = 32;
  m.layout = {8, 32, QuantFormat::mxfp8};
  std::vector<float> x(32, 1.0f), y(1);
  quantizedMatmulTransposed(x.data(), 1, m, y.data());
  // The other 31 codes are zero, so one NaN element alone must turn the whole sum into NaN.
  EXPECT_TRUE(std::isnan(y[0]));
  packed[0] = 0x38u;  // 1.0
  quantizedMatmulTransposed(x.data(), 1, m, y.data());
  // Scale byte 127 means 2^0, leaving 1.0 · 1.0 plus zeros.
  EXPECT_EQ(y[0], 1.0f);
  // 0xFF is the NaN scale, which must reach the result even though the codes themselves are
  // finite.
  scales[0] = 0xFF;
  quantizedMatmulTransposed(x.data(), 1, m, y.data());
  EXPECT_TRUE(std::isnan(y[0]));
}

TEST(MicroscaledProduct, OneThreadAndManyThreadsAgree) {
  std::mt19937 rng(5);
  Microscaled w = makeMicroscaled(300, 512, {4, 32, QuantFormat::mxfp4}, 1.0f, rng);
  auto x = randomValues(ScalarType::Float32, 2 * 512, rng);
  std::vector<float> one(2 * 300), many(2 * 300);
  setThreadCount(1);
  quantizedMatmulTransposed(x.value.data(), 2, w.matrix, one.data());
  setThreadCount(8);
  quantizedMatmulTransposed(x.value.data(), 2, w.matrix, many.data());
  setThreadCount(0);
  // Compared exactly, without a tolerance: splitting the work over threads must not change how any
  // element is accumulated.
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace arrays::kernels
