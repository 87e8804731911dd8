/*
 * Checks the vector codec in layers: the codebook tables and their boundaries, the rotation, the
 * key calibration, the bit packing, and finally whole encodes measured against a reference
 * decoder. A row is split into a length and a unit direction, the direction is rotated, and each
 * rotated coordinate becomes the index of the codebook cell it falls in. Multiplying a rotated row
 * by the rotation matrix undoes the rotation, which several tests use to build inputs or to check
 * outputs. Random inputs take fixed seeds, so the tolerances apply to repeatable data.
 */
#include "AttentionReference.hpp"
#include "TurboQuantReference.hpp"

#include <LMCommon/cache/TurboQuantCodec.hpp>
#include <LMCommon/cache/TurboQuantEncode.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Reductions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMCommon;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

// Multiplies the matrix by its own transpose and returns the largest distance from the identity,
// so a result near 0 means orthonormal rows. The product is read row by row as n × n, with n the
// row count.
float maxIdentityError(const arrays::Array& m) {
  auto product = arrays::matmul(m, arrays::transpose(m)).toVector<float>();
  const std::int64_t n = m.dim(0);
  float worst = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j)
      worst = std::max(worst, std::fabs(product[i * n + j] - (i == j ? 1.0f : 0.0f)));
  return worst;
}

}  // namespace

// The comparison is exact on purpose. The table is not perfectly symmetric (-0.14023653 against
// 0.1402365), so values that were recomputed or mirrored would fail here.
TEST(TurboQuantCodebook, StoredTablesAreUsedExactlyWithMidpointBoundaries) {
  const std::vector<float> table = {-0.23639172f, -0.17934021f, -0.14023653f, -0.10881814f, -0.08157559f, -0.05678632f,
                                    -0.03350975f, -0.01108178f, 0.01108178f,  0.03350975f,  0.05678631f,  0.0815756f,
                                    0.10881804f,  0.1402365f,   0.17934017f,  0.23639278f};
  EXPECT_EQ(turboCodebook(128, 4).toVector<float>(), table);
  auto boundaries = turboBoundaries(128, 4).toVector<float>();
  ASSERT_EQ(boundaries.size(), 15u);
  // Sixteen centroids have fifteen gaps, hence fifteen boundaries. The two middle centroids,
  // -0.01108178 and 0.01108178, put a boundary at exactly 0, which decides how a zero coordinate
  // is coded.
  for (std::size_t i = 0; i < boundaries.size(); ++i) EXPECT_EQ(boundaries[i], (table[i] + table[i + 1]) * 0.5f);
}

TEST(TurboQuantCodebook, LloydMaxProcedureReproducesTheStoredTables) {
  for (auto [dim, bits] : {std::pair{64, 2}, std::pair{128, 3}, std::pair{256, 4}}) {
    SCOPED_TRACE(testing::Message() << dim << "/" << bits);
    auto computed = turboLloydMaxCodebook(dim, bits);
    auto stored = turboCodebook(dim, bits).toVector<float>();
    ASSERT_EQ(computed.size(), stored.size());
    // The iterative procedure needs to agree just to 2e-4, unlike the exact match demanded of the
    // stored table. Ascending order is checked as well, because boundaries are midpoints of
    // neighbouring centroids and lose their meaning in an unsorted list.
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_NEAR(computed[i], stored[i], 2e-4f);
    EXPECT_TRUE(std::is_sorted(computed.begin(), computed.end()));
  }
}

TEST(MSECodec, RotationIsSignedHadamardForSmallPowersOfTwoElseRandomOrthogonal) {
  // Dimensions 96 and 80 are not powers of two and so must carry no signs. Dimension 1 is the
  // smallest Hadamard case, where the rotation is a single 1 or -1.
  struct Case {
    std::int64_t dim;
    bool wht;
  } cases[] = {{128, true}, {1, true}, {32, true}, {96, false}, {80, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    MSECodec codec(c.dim, 3, 42);
    EXPECT_EQ(codec.useWHT(), c.wht);
    EXPECT_EQ(codec.whtSigns().has_value(), c.wht);
    EXPECT_LT(maxIdentityError(codec.rotation()), 1e-5f);
    // The stored transpose must match exactly, since encoding and decoding would otherwise use
    // slightly different rotations.
    EXPECT_EQ(maxAbsDiff(codec.rotationT(), arrays::transpose(codec.rotation())), 0.0f);
    if (c.wht) {
      // Π = H · diag(signs) / sqrt(dim), with H[i][j] = (−1)^popcount(i & j).
      auto signs = codec.whtSigns()->toVector<float>();
      auto pi = codec.rotation().toVector<float>();
      auto h = hadamardMatrix(c.dim).toVector<float>();
      for (std::int64_t i = 0; i < c.dim; ++i)
        for (std::int64_t j = 0; j < c.dim; ++j) {
          // For i = 3 and j = 1, i & j is 1 with one bit set, so the entry is -1; for i = 2 and j
          // = 1 no bit is shared and it is 1. The sign is indexed by column, meaning it applies to
          // the input coordinate before the Hadamard mix.
          ASSERT_EQ(h[i * c.dim + j], __builtin_popcountll(i & j) % 2 ? -1.0f : 1.0f);
          ASSERT_FLOAT_EQ(pi[i * c.dim + j], h[i * c.dim + j] * signs[j] / std::sqrt(float(c.dim)));
        }
      EXPECT_THAT(signs, testing::Each(testing::AnyOf(1.0f, -1.0f)));
    }
  }
}

TEST(MSECodec, SharedPerTripleWithSeedsChangingOnlyTheRotation) {
  auto a = sharedMSECodec(80, 3, 7), again = sharedMSECodec(80, 3, 7), other = sharedMSECodec(80, 3, 8);
  // Equal dimension, bits and seed must give the very same object, not just an equal one. A new
  // seed gives another object with the same codebook and boundaries, as those depend on dimension
  // and bits alone.
  EXPECT_EQ(a.get(), again.get());
  EXPECT_NE(a.get(), other.get());
  EXPECT_EQ(a->codebookValues(), other->codebookValues());
  EXPECT_EQ(a->boundaryValues(), other->boundaryValues());
  EXPECT_GT(maxAbsDiff(a->rotation(), other->rotation()), 0.1f);
  auto wht42 = sharedMSECodec(128, 4, 42), wht43 = sharedMSECodec(128, 4, 43);
  EXPECT_NE(wht42->signValues(), wht43->signValues());
}

TEST(MSECodec, NormalizedRotationKeepsLengthsAndSendsZeroToZero) {
  MSECodec codec(64, 2, 1);
  auto x = randomArray({3, 64}, 5);
  // The added zero row has no direction, and dividing it by its length would give NaN. It must
  // come out as zeros with norm 0.
  x = arrays::concatenate({x, arrays::zeros({1, 64})}, 0);
  auto [rotated, norms] = codec.normalizedRotation(x);
  auto n = norms.toVector<float>();
  EXPECT_EQ(n[3], 0.0f);
  EXPECT_THAT(arrays::sliceAxis(rotated, 0, 3, 4).toVector<float>(), testing::Each(0.0f));
  // Back through Π: y · Π is the unit row.
  auto back = arrays::matmul(rotated, codec.rotation()).toVector<float>();
  auto xs = x.toVector<float>();
  for (int r = 0; r < 3; ++r)
    for (int d = 0; d < 64; ++d) EXPECT_NEAR(back[r * 64 + d] * n[r], xs[r * 64 + d], 1e-4f);
}

TEST(TurboKeyCalibrationScale, OnlyForEnoughUnbalancedKeysAndClipped) {
  auto codec = sharedMSECodec(64, 3, 42);
  // With 31 keys there is too little data to estimate spreads, so no scale is returned.
  EXPECT_FALSE(turboKeyCalibrationScale(randomArray({1, 1, 31, 64}, 1), *codec));
  EXPECT_FALSE(turboKeyCalibrationScale(randomArray({1, 4, 4096, 64}, 2), *codec));  // isotropic: balanced
  // Keys whose rotated coordinates have spreads 100 × (first), 0.01 ×
  // (second), 1 × (rest): built in the rotated domain and sent back by Π.
  auto y = randomArray({512, 64}, 3).toVector<float>();
  for (int r = 0; r < 512; ++r) {
    y[r * 64 + 0] *= 100.0f;
    y[r * 64 + 1] *= 0.01f;
  }
  // Multiplying by the rotation takes the rows back to the original domain, so rotating them again
  // inside the calibration recovers the stretched coordinates. The 512 rows are laid out as two
  // heads of 256 keys.
  auto keys = arrays::matmul(arrays::Array(y, {512, 64}), codec->rotation()).reshape({1, 2, 256, 64});
  auto scale = turboKeyCalibrationScale(keys, *codec);
  ASSERT_TRUE(scale);
  auto s = scale->toVector<float>();
  // Spreads 100 times too wide and 100 times too narrow would call for far stronger scales, so
  // both land exactly on the clip limits of 4 and 1/4.
  EXPECT_EQ(s[0], 4.0f);
  EXPECT_EQ(s[1], 0.25f);
}

TEST(TurboQuantPacking, CodesCrossWordsLeastSignificantBitFirst) {
  // Rotated rows equal to centroids code to those centroids' indices.
  auto codec = sharedMSECodec(128, 3, 42);
  const auto& cb = codec->codebookValues();
  std::vector<float> rotated(128);
  std::vector<std::uint32_t> expected(128);
  // Because 5 and 8 share no factor, the codes step through all eight values: 3, 0, 5, 2 and so
  // on. The assignment inside the index records each expected code as it picks the centroid.
  for (int d = 0; d < 128; ++d) rotated[d] = cb[expected[d] = (d * 5 + 3) % 8];
  auto [packed, norms] = quantizePackScaled(arrays::Array(rotated, {1, 128}), arrays::Array(std::vector<float>{2.0f}),
                                            arrays::ones({128}), codec->boundaries(), codec->codebook(), 3, 128);
  // 128 codes of 3 bits fill 384 bits, exactly 12 words. Coordinate 10 starts at bit 30 and has
  // code (50 + 3) % 8 = 5, binary 101, so the top of word 0 holds 01 and the lowest bit of word 1
  // holds the remaining 1.
  ASSERT_EQ(packed.shape(), (arrays::Shape{1, 12}));
  auto words = packed.toVector<std::uint32_t>();
  for (int d = 0; d < 128; ++d) EXPECT_EQ(unpackTurboCode(words.data(), d, 3), expected[d]) << d;
  // Coordinate 10 has bits 30-31 of word 0 and bit 0 of word 1.
  EXPECT_EQ((words[0] >> 30) | ((words[1] & 1u) << 2), expected[10]);
  // The scaled path corrects the norm against the reconstructed length.
  float length = 0;
  for (float v : rotated) length += v * v;
  // The input norm of 2 is divided by the length of the centroid row, so that the decoded
  // centroids times the stored norm have length 2 again.
  EXPECT_NEAR(norms.item<float>(), 2.0f / std::sqrt(length), 1e-5f);
}

TEST(TurboQuantEncode, DecodedVectorsStayWithinTheCodecDistortion) {
  // Mean squared error of unit vectors against sqrt(3)·π/2 · 4^−bits.
  for (std::int64_t dim : {128, 96, 64, 32}) {
    for (std::int64_t bits : {2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << dim << "/" << bits);
      auto codec = sharedMSECodec(dim, bits, 42);
      auto x = randomArray({256, dim}, static_cast<std::uint64_t>(dim * 10 + bits));
      auto [packed, norms] = turboFusedEncode(x, *codec, dim);
      ASSERT_EQ(packed.shape(), (arrays::Shape{256, turboPackedWidth(dim, bits)}));
      auto decoded = turbo_reference::decode(packed, norms, *codec).toVector<float>();
      auto original = x.toVector<float>();
      double error = 0;
      for (int r = 0; r < 256; ++r) {
        double squared = 0, length = 0;
        for (std::int64_t d = 0; d < dim; ++d) {
          const double e = decoded[r * dim + d] - original[r * dim + d];
          squared += e * e;
          length += double(original[r * dim + d]) * original[r * dim + d];
        }
        // Each row's error is taken relative to its own squared length, so long rows do not
        // dominate the mean.
        error += squared / length;
      }
      // The limit is about 0.170 for 2 bits, 0.043 for 3 and 0.011 for 4: each extra bit divides
      // it by four.
      EXPECT_LT(error / 256, std::sqrt(3.0) * M_PI / 2 * std::pow(4.0, -double(bits)));
    }
  }
}

TEST(TurboQuantEncode, HadamardAndMatrixPathsGiveTheSameCodes) {
  auto codec = sharedMSECodec(128, 4, 9);
  auto x = randomArray({64, 128}, 77);
  auto [fast, plainNorms] = fusedEncodeWHT(x, *codec->whtSigns(), codec->boundaries(), 4, 128);
  auto [slow, correctedNorms] =
      fusedEncodeRotation(x, codec->rotation(), codec->boundaries(), codec->codebook(), 4, 128);
  auto a = fast.toVector<std::uint32_t>(), b = slow.toVector<std::uint32_t>();
  int differing = 0;
  // A row of 128 four-bit codes takes 16 words, hence the stride. Two mismatches are allowed among
  // 8192 codes because the two routes round differently.
  for (int r = 0; r < 64; ++r)
    for (int d = 0; d < 128; ++d)
      differing += unpackTurboCode(a.data() + r * 16, d, 4) != unpackTurboCode(b.data() + r * 16, d, 4);
  EXPECT_LE(differing, 2);  // only values within rounding of a boundary
  // Plain lengths on the Hadamard path; the matrix path divides by ‖ŷ‖.
  auto lengths = arrays::sqrt(arrays::sum(arrays::square(x), -1));
  EXPECT_LT(maxAbsDiff(plainNorms, lengths), 1e-4f);
  EXPECT_GT(maxAbsDiff(correctedNorms, lengths), 1e-3f);
}

TEST(TurboQuantEncode, ZeroRowsCodeToTheCellOfZeroWithNormZero) {
  for (auto [dim, bits] : {std::pair{128, 3}, std::pair{128, 4}, std::pair{80, 3}}) {
    auto codec = sharedMSECodec(dim, bits, 42);
    auto [packed, norms] = turboFusedEncode(arrays::zeros({2, dim}), *codec, dim);
    // A coordinate's code is the number of boundaries below it. For 128 dimensions and 4 bits the
    // middle boundary is exactly 0 and is not counted, so zero codes to 7, the lower of the two
    // middle cells.
    std::uint32_t below = 0;
    for (float b : codec->boundaryValues()) below += b < 0.0f;
    auto words = packed.toVector<std::uint32_t>();
    for (std::int64_t d = 0; d < dim; ++d) EXPECT_EQ(unpackTurboCode(words.data(), d, bits), below);
    EXPECT_THAT(norms.toVector<float>(), testing::Each(0.0f));
  }
}
