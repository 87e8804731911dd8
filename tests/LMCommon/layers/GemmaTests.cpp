/*
 * Checks three Gemma building blocks against values worked out by hand or in double precision. The
 * RMSNorm and clipResidual tests loop over tables of named cases, build small arrays and read the
 * results back as floats. The shared key/value state test only looks at shapes, so zero arrays are
 * enough for it.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/Gemma.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;

namespace {}  // namespace

// Row 0 has a mean square of (1 + 4 + 9 + 0.25) / 4 = 3.5625, so its first feature is 1 / 1.8875 =
// 0.5298 with a zero weight and 1.0596 with the constructed ones. A weight of -1 silences its
// feature.
TEST(GemmaRMSNorm, ScalesTheNormalisedInputByOnePlusTheWeight) {
  const std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f, 4.0f, 0.0f, -1.0f, 2.0f};
  const float eps = 1e-6f;
  struct Case {
    const char* name;
    std::vector<float> weight;  // empty: the constructed weight
  };
  const std::vector<Case> cases = {
      {"constructed ones double the plain norm", {}},
      {"zero weight is the plain norm", {0, 0, 0, 0}},
      {"offsets per feature", {0.5f, -1.0f, 0.25f, 2.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gemma::RMSNorm norm(4, eps);
    EXPECT_EQ(norm.weight().dtype(), Dtype::Float32);
    if (!c.weight.empty()) norm.setParameter("weight", Array(c.weight));
    // An empty entry leaves the module's own weight in place, and the expected values then assume
    // ones.
    const std::vector<float> w = c.weight.empty() ? std::vector<float>(4, 1.0f) : c.weight;
    const auto got = TestArrays::floatsOf(norm(Array(x, {2, 4})));
    ASSERT_EQ(got.size(), x.size());
    for (int row = 0; row < 2; ++row) {
      double meanSquare = 0;
      for (int i = 0; i < 4; ++i) meanSquare += double(x[row * 4 + i]) * x[row * 4 + i] / 4;
      for (int i = 0; i < 4; ++i) {
        const double want = x[row * 4 + i] / std::sqrt(meanSquare + eps) * (1.0 + w[i]);
        EXPECT_NEAR(got[row * 4 + i], want, 1e-5) << "row " << row << " feature " << i;
      }
    }
  }
}

// Two float16 values of 60000 add up to 120000, beyond the largest finite float16, 65504, so an
// unclipped sum would be infinite.
TEST(GemmaClipResidual, KeepsFloat16SumsFiniteAndLeavesOtherTypesAlone) {
  const double largest = 65504.0;
  struct Case {
    const char* name;
    Dtype xType, yType;
    float x, y;
    double want;
  };
  const std::vector<Case> cases = {
      {"float16 above the range", Dtype::Float16, Dtype::Float16, 60000.0f, 60000.0f, largest},
      {"float16 below the range", Dtype::Float16, Dtype::Float16, -60000.0f, -30000.0f, -largest},
      {"float16 in range", Dtype::Float16, Dtype::Float16, 1.5f, 2.25f, 3.75},
      {"float16 residual, float32 update", Dtype::Float16, Dtype::Float32, 1000.0f, 1e6f, largest},
      {"float32 is a plain sum", Dtype::Float32, Dtype::Float32, 60000.0f, 60000.0f, 120000.0},
      {"bfloat16 is a plain sum", Dtype::BFloat16, Dtype::BFloat16, 65536.0f, 65536.0f, 131072.0},
      {"only the residual's type decides", Dtype::Float32, Dtype::Float16, 60000.0f, 60000.0f, 120000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array x = arrays::astype(Array(std::vector<float>{c.x}), c.xType);
    const Array y = arrays::astype(Array(std::vector<float>{c.y}), c.yType);
    const Array sum = Gemma::clipResidual(x, y);
    if (c.xType == Dtype::Float16) {
      EXPECT_EQ(sum.dtype(), Dtype::Float16);
    }
    const float got = TestArrays::floatsOf(sum)[0];
    EXPECT_TRUE(std::isfinite(got));
    // Exact comparison works because the inputs and wanted results are representable in their
    // types; 131072, for instance, is a power of two and fits bfloat16.
    EXPECT_DOUBLE_EQ(got, c.want);
  }
}

// The length 37 occurs on no other axis, so reading the wrong one would show.
TEST(Gemma4SharedKVState, SequenceLengthReadsThePositionAxisOfEachForm) {
  const auto regular = Gemma4SharedKVState::regular(arrays::zeros({1, 8, 37, 256}), arrays::zeros({1, 8, 37, 256}));
  EXPECT_FALSE(regular.isQuantized());
  EXPECT_EQ(regular.sequenceLength(), 37);

  // At 4 bits, 256 values fill 1024 bits, or 32 UInt32 words, and groups of 64 leave 256 / 64 = 4
  // entries in the other two arrays.
  const Gemma4SharedKVState::QuantizedTriple packed{arrays::zeros({1, 8, 37, 32}, Dtype::UInt32),
                                                    arrays::zeros({1, 8, 37, 4}), arrays::zeros({1, 8, 37, 4})};
  const auto quantized = Gemma4SharedKVState::quantized(packed, packed, 64, 4, arrays::QuantizationMode::affine);
  // Must hold before asQuantized() is dereferenced below, hence ASSERT.
  ASSERT_TRUE(quantized.isQuantized());
  EXPECT_EQ(quantized.sequenceLength(), 37);
  EXPECT_EQ(quantized.asQuantized()->groupSize, 64);
}
