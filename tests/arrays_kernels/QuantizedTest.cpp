#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Quantized.hpp>

#include "ArrayReference.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

namespace arrays {
namespace {

using testing::randomArray;
using testing::referenceMatmul;

// Products of 4-bit weights with few activation rows quantise the
// activations to int8 per group: each value moves by at most 1/254 of its
// group's largest |x|, and these independent rounding errors mostly cancel.
// The exact worst-case bound is checked in QuantMatmulTest; here 0.5% of the
// sum of |terms| (about ten times what random data shows) is allowed.
constexpr double kInt8DecodeTolerance = 5e-3;

void expectMatches(const Array& got, const Array& a, const Array& b, double relative = 1e-4) {
  auto want = referenceMatmul(a, b);
  ASSERT_EQ(got.shape(), want.shape);
  auto g = got.toVector<float>();
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_NEAR(g[i], want.value[i], relative * want.magnitude[i] + 1e-5) << "element " << i;
  }
}

TEST(Quantize, ShapesAndDtypesOfTheTriple) {
  Array w = randomArray({3, 2, 128}, Dtype::BFloat16, 1);
  auto [wq, scales, biases] = quantize(w, 64, 4);
  EXPECT_EQ(wq.shape(), (Shape{3, 2, 16}));
  EXPECT_EQ(wq.dtype(), Dtype::UInt32);
  EXPECT_EQ(scales.shape(), (Shape{3, 2, 2}));
  EXPECT_EQ(scales.dtype(), Dtype::BFloat16);
  EXPECT_EQ(biases.shape(), scales.shape());
  auto [wq3, s3, b3] = quantize(randomArray({4, 96}, Dtype::Float32, 2), 32, 3);
  EXPECT_EQ(wq3.shape(), (Shape{4, 9}));  // 96 values × 3 bits = 9 words
  EXPECT_EQ(s3.shape(), (Shape{4, 3}));
}

// Dequantising gives back every value within half a quantisation step.
TEST(Quantize, DequantizeRoundTripsWithinHalfAStep) {
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      Array w = randomArray({5, 256}, Dtype::Float32, static_cast<unsigned>(bits * group));
      auto [wq, scales, biases] = quantize(w, group, bits);
      Array back = dequantize(wq, scales, biases, group, bits);
      ASSERT_EQ(back.shape(), w.shape());
      ASSERT_EQ(back.dtype(), Dtype::Float32);
      auto orig = w.toVector<float>(), got = back.toVector<float>(), s = scales.toVector<float>();
      for (std::size_t i = 0; i < orig.size(); ++i) {
        ASSERT_LE(std::abs(got[i] - orig[i]), 0.5f * s[i / group] * 1.0001f + 1e-6f)
            << "bits " << bits << " group " << group << " element " << i;
      }
    }
  }
}

struct MatmulCase {
  const char* name;
  Shape x;
  Shape w;  // logical (unpacked) shape of the quantised matrices
  bool transpose;
  int bits, group;
  Dtype dtype;
  bool withBiases;
};

void PrintTo(const MatmulCase& c, std::ostream* os) { *os << c.name; }

class QuantizedMatmulShapes : public ::testing::TestWithParam<MatmulCase> {};

// quantizedMatmul(x, quantize(w)) equals matmul over the dequantised matrix.
TEST_P(QuantizedMatmulShapes, EqualsMatmulOverDequantizedMatrix) {
  const MatmulCase c = GetParam();
  Array w = randomArray(c.w, c.dtype, 11);
  auto [wq, scales, biases] = quantize(w, c.group, c.bits);
  Array b = c.withBiases ? biases : Array();
  Array deq = dequantize(wq, scales, b, c.group, c.bits, QuantizationMode::affine, Dtype::Float32);
  Array x = randomArray(c.x, Dtype::Float32, 12);
  Array got = quantizedMatmul(x, wq, scales, b, c.transpose, c.group, c.bits);
  EXPECT_EQ(got.dtype(), Dtype::Float32);
  Array rhs = c.transpose ? contiguous(swapaxes(deq, -1, -2)) : deq;
  const bool int8Decode = c.transpose && c.bits == 4 && x.size() / x.shape().back() < 16;
  expectMatches(got, x, rhs, int8Decode ? kInt8DecodeTolerance : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizedMatmulShapes,
    ::testing::Values(
        MatmulCase{"weightsVector", {1, 256}, {37, 256}, true, 4, 64, Dtype::BFloat16, true},
        MatmulCase{"weightsOddBatch", {3, 5, 128}, {21, 128}, true, 8, 32, Dtype::Float16, true},
        MatmulCase{"weightsPrefill", {1, 40, 128}, {19, 128}, true, 3, 128, Dtype::Float32, true},
        MatmulCase{"weightsNoBiases", {2, 64}, {9, 64}, true, 6, 64, Dtype::BFloat16, false},
        MatmulCase{"batchedMatrices", {2, 3, 4, 64}, {2, 1, 7, 64}, true, 5, 32, Dtype::Float32, true},
        MatmulCase{"valuesUntransposed", {2, 3, 13}, {2, 1, 13, 64}, false, 4, 32, Dtype::BFloat16, true},
        MatmulCase{"valuesManyRows", {1, 20, 9}, {9, 128}, false, 2, 64, Dtype::Float32, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Grouped-query attention: keys of 2 heads serve 3 query heads each by a
// broadcast axis, and the scores and the weighted values match the dense
// products over the dequantised cache.
TEST(QuantizedMatmul, GroupedHeadsBroadcastOverTheSharedCache) {
  const std::int64_t B = 2, Hkv = 2, R = 3, L = 2, S = 7, D = 64;
  Array keys = randomArray({B, Hkv, S, D}, Dtype::BFloat16, 21);
  Array values = randomArray({B, Hkv, S, D}, Dtype::BFloat16, 22);
  auto [kq, ks, kb] = quantize(keys, 64, 4);
  auto [vq, vs, vb] = quantize(values, 32, 8);
  Array q = randomArray({B, Hkv, R, L, D}, Dtype::BFloat16, 23);
  Array scores = quantizedMatmul(q, expandDims(kq, -3), expandDims(ks, -3), expandDims(kb, -3), true, 64, 4);
  EXPECT_EQ(scores.shape(), (Shape{B, Hkv, R, L, S}));
  EXPECT_EQ(scores.dtype(), Dtype::BFloat16);
  Array kDeq = expandDims(contiguous(swapaxes(dequantize(kq, ks, kb, 64, 4, QuantizationMode::affine, Dtype::Float32), -1, -2)), -3);
  auto want = referenceMatmul(q, kDeq);
  auto got = scores.toVector<float>();
  for (std::size_t i = 0; i < got.size(); ++i) {
    // 4-bit keys with few query rows take the int8 activation path.
    ASSERT_NEAR(got[i], want.value[i],
                kInt8DecodeTolerance * want.magnitude[i] + std::ldexp(1.0, -8) * std::abs(want.value[i]) + 1e-5);
  }
  Array probs = randomArray({B, Hkv, R, L, S}, Dtype::Float32, 24, 0.0f, 1.0f);
  Array out = quantizedMatmul(probs, expandDims(vq, -3), expandDims(vs, -3), expandDims(vb, -3), false, 32, 8);
  EXPECT_EQ(out.shape(), (Shape{B, Hkv, R, L, D}));
  expectMatches(out, probs, expandDims(dequantize(vq, vs, vb, 32, 8, QuantizationMode::affine, Dtype::Float32), -3));
}

TEST(QuantizedMatmul, VectorInputDropsItsRowAxis) {
  Array w = randomArray({5, 64}, Dtype::Float32, 31);
  auto [wq, s, b] = quantize(w, 64, 4);
  EXPECT_EQ(quantizedMatmul(randomArray({64}, Dtype::Float32, 32), wq, s, b).shape(), (Shape{5}));
}

TEST(QuantizationSettings, OtherModesAreRefusedClearly) {
  Array w = randomArray({2, 64}, Dtype::Float32, 41);
  for (QuantizationMode mode : {QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4}) {
    try {
      quantize(w, 32, 4, mode);
      FAIL() << "mode accepted";
    } catch (const ArrayError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(quantizationModeName(mode)) + " is not supported yet"),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(checkQuantization(32, 4, mode), ArrayError);
  }
  auto [wq, s, b] = quantize(w, 64, 4);
  EXPECT_THROW(quantizedMatmul(w, wq, s, b, true, 64, 4, QuantizationMode::nvfp4), ArrayError);
  EXPECT_THROW(dequantize(wq, s, b, 64, 4, QuantizationMode::mxfp8), ArrayError);
  EXPECT_NO_THROW(checkQuantization(64, 4, QuantizationMode::affine));
  EXPECT_EQ(quantizationModeFromName("mxfp4"), QuantizationMode::mxfp4);
  EXPECT_EQ(quantizationModeFromName("affine"), QuantizationMode::affine);
  EXPECT_FALSE(quantizationModeFromName("int4").has_value());
}

TEST(QuantizationSettings, BadArgumentsAreErrors) {
  Array w = randomArray({2, 64}, Dtype::Float32, 51);
  EXPECT_THROW(quantize(w, 64, 7), ArrayError);
  EXPECT_THROW(quantize(w, 48, 4), ArrayError);
  EXPECT_THROW(quantize(randomArray({2, 100}, Dtype::Float32, 52), 64, 4), ArrayError);
  EXPECT_THROW(quantize(Array(std::vector<int>(64, 1), Shape{1, 64}), 64, 4), ArrayError);
  auto [wq, s, b] = quantize(w, 64, 4);
  EXPECT_THROW(quantizedMatmul(randomArray({1, 32}, Dtype::Float32, 53), wq, s, b), ArrayError);  // K mismatch
  EXPECT_THROW(quantizedMatmul(w, wq, s, b, true, 64, 8), ArrayError);  // words do not fit 8 bits
  EXPECT_THROW(dequantize(s, s, b, 64, 4), ArrayError);  // packed weights must be uint32
}

}  // namespace
}  // namespace arrays
