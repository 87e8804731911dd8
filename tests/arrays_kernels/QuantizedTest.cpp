#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/GatherMatmul.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Quantized.hpp>

#include "ArrayReference.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

namespace arrays {
namespace {

using testing::randomArray;
using testing::referenceMatmul;

// Products of 4-bit weights (with any number of activation rows) quantise
// the activations to int8 per group: each value moves by at most 1/254 of its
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
  const bool int8Decode = c.transpose && c.bits == 4;
  expectMatches(got, x, rhs, int8Decode ? kInt8DecodeTolerance : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizedMatmulShapes,
    ::testing::Values(MatmulCase{"weightsVector", {1, 256}, {37, 256}, true, 4, 64, Dtype::BFloat16, true},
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
  Array kDeq = expandDims(
      contiguous(swapaxes(dequantize(kq, ks, kb, 64, 4, QuantizationMode::affine, Dtype::Float32), -1, -2)), -3);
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

// Projections of one input run together give each projection's own product
// bit for bit, and so do the same matrices with their scales arranged for
// decoding, together or one at a time: row counts that end inside a block of
// rows (more than two blocks, so the read-ahead runs past the end), one to
// many activation rows, bfloat16 inputs (whose products write bfloat16
// themselves: rounded as a float32 result converted afterwards would be),
// float16/float32/bfloat16 scales, a
// matrix without biases and a layout the shared pass does not take.
TEST(QuantizedMatmuls, EveryMatrixGetsItsOwnProductBitForBit) {
  struct Case {
    int bits, group;
    Shape x;
    Dtype dtype, weightDtype;
  };
  for (const Case& c :
       {Case{4, 64, {1, 1, 192}, Dtype::BFloat16, Dtype::BFloat16},
        Case{4, 64, {1, 192}, Dtype::Float32, Dtype::Float16}, Case{4, 32, {2, 7, 192}, Dtype::Float32, Dtype::Float32},
        Case{4, 32, {3, 192}, Dtype::Float32, Dtype::BFloat16},
        Case{4, 128, {300, 256}, Dtype::Float32, Dtype::BFloat16},
        Case{4, 64, {2, 150, 256}, Dtype::BFloat16, Dtype::BFloat16},
        Case{8, 64, {3, 192}, Dtype::Float32, Dtype::BFloat16}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                 std::to_string(c.x.front()) + " rows, scales " + std::string(dtypeName(c.weightDtype)));
    const std::int64_t K = c.x.back();
    const Array x = randomArray(c.x, c.dtype, 41);
    std::vector<QuantizedWeights> weights, arranged;
    for (std::int64_t rows : {std::int64_t(37), std::int64_t(8), std::int64_t(3)}) {
      auto [wq, s, b] = quantize(randomArray({rows, K}, c.weightDtype, unsigned(rows)), c.group, c.bits);
      weights.push_back({wq, s, rows == 8 ? Array() : b});
      arranged.push_back(weights.back());
      arranged.back().blockScales = arrangeBlockScales(weights.back(), c.group, c.bits, QuantizationMode::affine);
      EXPECT_EQ(arranged.back().blockScales.valid(), c.bits == 4);
    }
    const std::vector<Array> together = quantizedMatmuls(x, weights, c.group, c.bits);
    const std::vector<Array> togetherArranged = quantizedMatmuls(x, arranged, c.group, c.bits);
    ASSERT_EQ(together.size(), weights.size());
    ASSERT_EQ(togetherArranged.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const Array alone = quantizedMatmul(x, weights[i].w, weights[i].scales, weights[i].biases, true, c.group, c.bits);
      const Array aloneArranged = quantizedMatmuls(x, {arranged[i]}, c.group, c.bits)[0];
      for (const Array* got : {&together[i], &togetherArranged[i], &aloneArranged}) {
        ASSERT_EQ(got->shape(), alone.shape());
        ASSERT_EQ(got->dtype(), alone.dtype());
        EXPECT_EQ(got->toVector<float>(), alone.toVector<float>()) << "matrix " << i;
      }
    }
  }
  // Arranged scales of another matrix are refused, not read past their end.
  auto [wq, s, b] = quantize(randomArray({16, 128}, Dtype::BFloat16, 5), 64, 4);
  auto [oq, os, ob] = quantize(randomArray({8, 128}, Dtype::BFloat16, 6), 64, 4);
  QuantizedWeights mismatched{wq, s, b, arrangeBlockScales({oq, os, ob}, 64, 4, QuantizationMode::affine)};
  EXPECT_THROW(quantizedMatmuls(randomArray({1, 128}, Dtype::Float32, 7), {mismatched}, 64, 4), ArrayError);
}

// A residual added as a product stores its results gives the very array
// that adding it afterwards gives: float32 and bfloat16 activations, one row
// (decoding) and many (the prompt's tiles), a row count ending inside a block
// of eight, and the roads that add afterwards (8 bits, float16 activations,
// a residual that broadcasts).
TEST(QuantizedMatmulAdd, EqualsAddingTheResidualToTheProduct) {
  struct Case {
    int bits;
    Shape x;
    Dtype dtype;
    bool broadcast;
  };
  for (const Case& c : {Case{4, {1, 1, 192}, Dtype::BFloat16, false}, Case{4, {150, 192}, Dtype::BFloat16, false},
                        Case{4, {3, 192}, Dtype::Float32, false}, Case{8, {2, 192}, Dtype::BFloat16, false},
                        Case{4, {2, 192}, Dtype::Float16, false}, Case{4, {2, 192}, Dtype::BFloat16, true}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.x.front()) + " rows, " +
                 std::string(dtypeName(c.dtype)) + (c.broadcast ? ", broadcast" : ""));
    const Array x = randomArray(c.x, c.dtype, 43);
    auto [wq, s, b] = quantize(randomArray({37, 192}, Dtype::BFloat16, 44), 64, c.bits);
    QuantizedWeights w{wq, s, b};
    w.blockScales = arrangeBlockScales(w, 64, c.bits, QuantizationMode::affine);
    Shape outShape = c.x;
    outShape.back() = 37;
    const Array residual = randomArray(c.broadcast ? Shape{37} : outShape, c.dtype, 45);
    const Array want = add(residual, quantizedMatmuls(x, {w}, 64, c.bits)[0]);
    const Array got = quantizedMatmulAdd(residual, x, w, 64, c.bits);
    ASSERT_EQ(got.shape(), want.shape());
    ASSERT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.toVector<float>(), want.toVector<float>());
  }
}

// The gated first half of a feed-forward made in one pass gives the very
// array of the two products followed by siluMultiply: one row (decoding) and
// many (the prompt's repacked tiles), float32 and bfloat16 activations,
// groups of 32/64/128, enough rows for the pool's tiles of activation rows,
// a row count ending inside a block of eight, arranged scales and scales
// read in place, activations wide enough that some gates pass the
// exponential's clamp, and the roads that take the two steps
// (8 bits, float16 activations). Row counts × rows are multiples of eight
// below the element-wise pool's threshold, so the reference's silu runs its
// vector loop on every element.
TEST(QuantizedGatedMatmul, EqualsSiluOfTheGateTimesTheUpProduct) {
  struct Case {
    int bits, group;
    Shape x;
    Dtype dtype;
    std::int64_t rows;
    bool arranged;
    float range;
  };
  for (const Case& c :
       {Case{4, 64, {1, 1, 192}, Dtype::BFloat16, 64, true, 1}, Case{4, 64, {1, 192}, Dtype::BFloat16, 64, true, 40},
        Case{4, 32, {8, 192}, Dtype::BFloat16, 37, false, 1}, Case{4, 128, {3, 256}, Dtype::Float32, 48, true, 4},
        Case{4, 64, {2, 75, 192}, Dtype::BFloat16, 40, true, 4}, Case{4, 64, {150, 192}, Dtype::Float32, 40, false, 1},
        Case{4, 64, {1100, 192}, Dtype::BFloat16, 24, true, 1}, Case{8, 64, {2, 192}, Dtype::BFloat16, 40, true, 1},
        Case{4, 64, {2, 192}, Dtype::Float16, 40, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                 std::to_string(c.x.front()) + " rows of " + std::string(dtypeName(c.dtype)) + ", " +
                 std::to_string(c.rows) + " outputs, x in ±" + std::to_string(int(c.range)));
    const std::int64_t K = c.x.back();
    const Array x = randomArray(c.x, c.dtype, 47, -c.range, c.range);
    std::vector<QuantizedWeights> weights;
    for (unsigned seed : {48u, 49u}) {
      auto [wq, s, b] = quantize(randomArray({c.rows, K}, Dtype::BFloat16, seed), c.group, c.bits);
      weights.push_back({wq, s, b, Array()});
      if (c.arranged)
        weights.back().blockScales = arrangeBlockScales(weights.back(), c.group, c.bits, QuantizationMode::affine);
    }
    const std::vector<Array> projected = quantizedMatmuls(x, weights, c.group, c.bits);
    const Array want = siluMultiply(projected[0], projected[1]);
    const Array got = quantizedGatedMatmul(x, weights[0], weights[1], c.group, c.bits);
    ASSERT_EQ(got.shape(), want.shape());
    ASSERT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.toVector<float>(), want.toVector<float>());
  }
}

// Each microscaled mode takes only its own code width and group sizes, uint8
// scales and no biases; a global scale only in nvfp4, positive and finite.
TEST(QuantizationSettings, EachModeRefusesSettingsItCannotUse) {
  struct Setting {
    int groupSize, bits;
    QuantizationMode mode;
    bool accepted;
  };
  for (Setting s : {Setting{32, 4, QuantizationMode::mxfp4, true},
                    {64, 4, QuantizationMode::mxfp4, false},
                    {32, 8, QuantizationMode::mxfp4, false},
                    {32, 8, QuantizationMode::mxfp8, true},
                    {32, 4, QuantizationMode::mxfp8, false},
                    {16, 8, QuantizationMode::mxfp8, false},
                    {16, 4, QuantizationMode::nvfp4, true},
                    {32, 4, QuantizationMode::nvfp4, true},
                    {64, 4, QuantizationMode::nvfp4, false},
                    {16, 8, QuantizationMode::nvfp4, false},
                    {16, 4, QuantizationMode::affine, false},
                    {64, 4, QuantizationMode::affine, true}}) {
    SCOPED_TRACE(std::string(quantizationModeName(s.mode)) + " " + std::to_string(s.groupSize) + "/" +
                 std::to_string(s.bits));
    if (s.accepted)
      EXPECT_NO_THROW(checkQuantization(s.groupSize, s.bits, s.mode));
    else
      EXPECT_THROW(checkQuantization(s.groupSize, s.bits, s.mode), ArrayError);
  }
  Array w = randomArray({2, 64}, Dtype::Float32, 41);
  auto [aq, as, ab] = quantize(w, 32, 4);
  auto [mq, ms, mb] = quantize(w, 32, 4, QuantizationMode::mxfp4);
  EXPECT_FALSE(mb.valid());
  EXPECT_THROW(quantizedMatmul(w, mq, ms, as, true, 32, 4, QuantizationMode::mxfp4), ArrayError);  // biases
  EXPECT_THROW(dequantize(aq, as, Array(), 32, 4, QuantizationMode::mxfp4), ArrayError);           // f32 scales
  const Array two = Array::scalar(2.0, Dtype::Float32);
  EXPECT_THROW(dequantize(mq, ms, Array(), 32, 4, QuantizationMode::mxfp4, std::nullopt, two), ArrayError);
  for (const Array& bad :
       {Array::scalar(0.0, Dtype::Float32), Array::scalar(-1.0, Dtype::Float32),
        Array(std::vector<float>{1.0f, 2.0f}, Shape{2}, Dtype::Float32), Array::scalar(1.0, Dtype::Int32)})
    EXPECT_THROW(quantize(w, 16, 4, QuantizationMode::nvfp4, bad), ArrayError);
  EXPECT_EQ(quantizationModeFromName("mxfp4"), QuantizationMode::mxfp4);
  EXPECT_EQ(quantizationModeFromName("affine"), QuantizationMode::affine);
  EXPECT_FALSE(quantizationModeFromName("int4").has_value());
}

struct MicroscaledMode {
  QuantizationMode mode;
  int groupSize, bits;
};

const MicroscaledMode kMicroscaledModes[] = {{QuantizationMode::mxfp4, 32, 4},
                                             {QuantizationMode::mxfp8, 32, 8},
                                             {QuantizationMode::nvfp4, 16, 4},
                                             {QuantizationMode::nvfp4, 32, 4}};

// Through the array layer: the triple's shapes and types, dequantising, and
// products with leading batch axes, vector inputs and 16-bit activations
// against the product with the dequantised matrix.
TEST(MicroscaledArrays, QuantizeDequantizeAndProductsForEveryMode) {
  for (const MicroscaledMode& m : kMicroscaledModes) {
    SCOPED_TRACE(std::string(quantizationModeName(m.mode)) + " group " + std::to_string(m.groupSize));
    Array w = randomArray({2, 5, 96}, Dtype::BFloat16, 7);
    auto [wq, scales, biases] = quantize(w, m.groupSize, m.bits, m.mode);
    EXPECT_EQ(wq.shape(), (Shape{2, 5, 96 * m.bits / 32}));
    EXPECT_EQ(scales.shape(), (Shape{2, 5, 96 / m.groupSize}));
    EXPECT_EQ(scales.dtype(), Dtype::UInt8);
    EXPECT_FALSE(biases.valid());
    Array back = dequantize(wq, scales, biases, m.groupSize, m.bits, m.mode);
    EXPECT_EQ(back.dtype(), Dtype::Float32);
    // Within the format's resolution. The mx scale puts the group's largest
    // |w| in [4, 8) (e2m1) or [256, 512) (e4m3) times the scale, and values
    // past the largest code (6 or 448) saturate: at most a third (e2m1) or
    // a seventh (e4m3) of the largest |w|.
    auto orig = w.toVector<float>(), got = back.toVector<float>();
    for (std::size_t g = 0; g < orig.size(); g += m.groupSize) {
      float amax = 0.0f;
      for (int i = 0; i < m.groupSize; ++i) amax = std::max(amax, std::abs(orig[g + i]));
      for (int i = 0; i < m.groupSize; ++i)
        ASSERT_LE(std::abs(got[g + i] - orig[g + i]), amax * (m.bits == 8 ? 1.0f / 7 : 1.0f / 3)) << g + i;
    }
    EXPECT_EQ(dequantize(wq, scales, biases, m.groupSize, m.bits, m.mode, Dtype::BFloat16).dtype(), Dtype::BFloat16);
    for (Dtype xt : {Dtype::Float32, Dtype::BFloat16})
      for (std::int64_t rows : {1, 4, 19}) {
        Array x = randomArray({2, rows, 96}, xt, 8);
        Array y = quantizedMatmul(x, wq, scales, biases, true, m.groupSize, m.bits, m.mode);
        EXPECT_EQ(y.dtype(), xt);
        // 4-bit codes take the int8 activation path.
        const double tolerance = xt != Dtype::Float32 ? 1e-2 : m.bits == 4 ? kInt8DecodeTolerance : 1e-4;
        expectMatches(y.astype(Dtype::Float32), x, swapaxes(back, -1, -2), tolerance);
      }
    // Quantised along the output dimension (how cached values are stored).
    Array v = randomArray({24, 64}, Dtype::Float32, 9);
    auto [vq, vs, vb] = quantize(v, m.groupSize, m.bits, m.mode);
    Array x = randomArray({3, 24}, Dtype::Float32, 10);
    expectMatches(quantizedMatmul(x, vq, vs, vb, false, m.groupSize, m.bits, m.mode), x,
                  dequantize(vq, vs, vb, m.groupSize, m.bits, m.mode));
    EXPECT_EQ(
        quantizedMatmul(randomArray({96}, Dtype::Float32, 11), wq, scales, biases, true, m.groupSize, m.bits, m.mode)
            .shape(),
        (Shape{2, 5}));
  }
}

// A global scale multiplies every nvfp4 block scale: weights far below the
// e4m3 normal range keep their precision only with one.
TEST(MicroscaledArrays, NvfpGlobalScaleKeepsSmallWeightsPrecise) {
  Array w = randomArray({8, 64}, Dtype::Float32, 12, -1e-3f, 1e-3f);
  const Array global = Array::scalar(1e-3 / 448.0, Dtype::Float32);
  auto [wq, s, b] = quantize(w, 16, 4, QuantizationMode::nvfp4, global);
  Array back = dequantize(wq, s, b, 16, 4, QuantizationMode::nvfp4, std::nullopt, global);
  auto [pq, ps, pb] = quantize(w, 16, 4, QuantizationMode::nvfp4);
  Array plain = dequantize(pq, ps, pb, 16, 4, QuantizationMode::nvfp4);
  auto orig = w.toVector<float>(), scaled = back.toVector<float>(), unscaled = plain.toVector<float>();
  double scaledError = 0, plainError = 0;
  for (std::size_t i = 0; i < orig.size(); ++i) {
    scaledError += std::abs(scaled[i] - orig[i]);
    plainError += std::abs(unscaled[i] - orig[i]);
  }
  EXPECT_LT(scaledError * 4, plainError);
  Array x = randomArray({3, 64}, Dtype::Float32, 13);
  expectMatches(quantizedMatmul(x, wq, s, b, true, 16, 4, QuantizationMode::nvfp4, global), x, swapaxes(back, 0, 1),
                kInt8DecodeTolerance);
}

// A bank of microscaled experts picked per row equals the per-row products.
TEST(MicroscaledArrays, GatherQMMPicksEachRowsExpert) {
  Array bank = randomArray({3, 6, 64}, Dtype::Float32, 14);
  auto [wq, s, b] = quantize(bank, 32, 4, QuantizationMode::mxfp4);
  Array x = randomArray({4, 1, 64}, Dtype::Float32, 15);
  Array idx(std::vector<std::int32_t>{2, 0, 2, 1}, Shape{4});
  Array got = gatherQMM(x, wq, s, b, idx, true, 32, 4, QuantizationMode::mxfp4);
  ASSERT_EQ(got.shape(), (Shape{4, 1, 6}));
  Array dq = dequantize(wq, s, b, 32, 4, QuantizationMode::mxfp4);
  const std::vector<int> experts{2, 0, 2, 1};
  for (int r = 0; r < 4; ++r)
    expectMatches(take(got, Array::scalar(r, Dtype::Int32), 0), take(x, Array::scalar(r, Dtype::Int32), 0),
                  swapaxes(take(dq, Array::scalar(experts[r], Dtype::Int32), 0), 0, 1), kInt8DecodeTolerance);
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
  EXPECT_THROW(dequantize(s, s, b, 64, 4), ArrayError);                 // packed weights must be uint32
}

}  // namespace
}  // namespace arrays
