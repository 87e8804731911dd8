/*
 * Checks a layer that scales channels and then turns pairs of them, group by group, over several
 * ordered rounds, together with the free functions behind it. A typical test builds the layer,
 * loads random parameters, calls prepareDerivedRotationState so that rotate works from them, and
 * compares the output with a reference or with another rotate call. Bad geometry is refused at
 * construction and unusable pairs at the prepare step, which leaves the earlier state in force.
 * The kernel cache is not tied to one layer, so tests that look at it use a geometry of their own
 * or compare with an earlier count.
 */
#include "layers/RotationFixtures.hpp"
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/PairwiseRotation.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

using RotationFixtures::fillRandomRotation;
using RotationFixtures::randomRows;
using RotationFixtures::referenceRotation;

int rotationKernelCount(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

struct RotationGroupCase {
  std::int64_t dims, groupSize, krot;
  Dtype dtype;
};

// Needs no members: each test body builds its own layer from GetParam(), so no state passes from
// one geometry to the next.
class RotationAgainstReference : public testing::TestWithParam<RotationGroupCase> {};

// Both specialisations (group size 128, with a fixed and a run-time round
// count, and the generic one) equal scaling then the rounds in order.
TEST_P(RotationAgainstReference, EqualsScaleThenRoundsInOrder) {
  const RotationGroupCase c = GetParam();
  PairwiseRotation layer(c.dims, c.groupSize, c.krot);
  fillRandomRotation(layer, 17);
  const auto prepared = layer.prepareDerivedRotationState();
  // Entry 2 of the prepared arrays holds the packed pairs: one Int32 per pair, so dims / 2 of them
  // in each round. For dims 256 and 8 rounds the shape is {8, 128}.
  ASSERT_EQ(prepared.size(), 4u);
  EXPECT_EQ(prepared[2].dtype(), Dtype::Int32);
  EXPECT_EQ(prepared[2].shape(), (Shape{c.krot, c.dims / 2}));
  // One row goes through the one-row kernel. Six rows go through the four-row kernel as one full
  // tile and one short tile of two.
  for (std::int64_t rows : {1, 6}) {
    const Array x = randomRows({rows, c.dims}, 3, c.dtype);
    const Array y = layer.rotate(x);
    EXPECT_EQ(y.dtype(), c.dtype);
    const auto want = referenceRotation(layer, x);
    const auto got = TestArrays::floatsOf(y);
    ASSERT_EQ(got.size(), want.size());
    // The 16-bit types keep far fewer significant bits, hence the much wider bound. The factor (1
    // + |want|) below makes the bound relative for large values and keeps it absolute near zero,
    // where a purely relative one would shrink to nothing.
    const float tol = c.dtype == Dtype::Float32 ? 1e-5f : 2e-2f;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << "rows " << rows << " at " << i;
  }
}

// Group size 128 appears with 8 and with 3 rounds to reach both forms of its specialisation; the
// other sizes take the generic kernel. Group size 2 is the smallest allowed, with a single pair in
// each group.
INSTANTIATE_TEST_SUITE_P(GroupSizes, RotationAgainstReference,
                         testing::Values(RotationGroupCase{256, 128, 8, Dtype::Float32},
                                         RotationGroupCase{384, 128, 3, Dtype::BFloat16},
                                         RotationGroupCase{128, 64, 8, Dtype::Float32},
                                         RotationGroupCase{512, 256, 2, Dtype::Float16},
                                         RotationGroupCase{64, 2, 1, Dtype::Float32}));

TEST(PairwiseRotation, OneRowTilesAndFourRowTilesGiveTheSameRows) {
  PairwiseRotation layer(256, 64, 4);
  fillRandomRotation(layer, 5);
  layer.prepareDerivedRotationState();
  const Array x = randomRows({7, 256}, 9, Dtype::BFloat16);  // tiles of 4, the last one short
  // The comparison below is exact and not within a tolerance, so both tile heights must do the
  // same arithmetic in the same order, also for rows 4 to 6 in the short tile.
  const Array all = layer.rotate(x);
  for (std::int64_t r = 0; r < 7; ++r)
    EXPECT_EQ(TestArrays::floatsOf(arrays::sliceAxis(all, 0, r, r + 1)),
              TestArrays::floatsOf(layer.rotate(arrays::sliceAxis(x, 0, r, r + 1))))
        << "row " << r;
  // Seven separate one-row calls must still leave a single r1 entry, because the cache is keyed by
  // tile height, group size, round count and element type.
  const auto names = cachedRotationKernelNames();
  EXPECT_EQ(rotationKernelCount(names, "paro_rotate_generic_r4_g64_k4_bfloat16_t"), 1);
  EXPECT_EQ(rotationKernelCount(names, "paro_rotate_generic_r1_g64_k4_bfloat16_t"), 1);
}

TEST(PairwiseRotation, ANewLayerPassesItsInputThroughAndIsFrozen) {
  PairwiseRotation layer(256, 128, 8);
  // Being frozen shows as an empty list of trainable parameters, although theta, pairs and
  // channel_scales all exist with their full shapes.
  EXPECT_TRUE(layer.trainableParameters().empty());
  EXPECT_EQ(layer.theta().shape(), (Shape{8, 128}));
  EXPECT_EQ(layer.pairs().dtype(), Dtype::Int16);
  EXPECT_EQ(layer.channelScales().shape(), (Shape{1, 256}));
  for (Dtype dtype : {Dtype::Float32, Dtype::BFloat16, Dtype::Float16}) {
    const Array x = randomRows({3, 256}, 2, dtype);
    // Exact equality holds because the initial state multiplies by one and turns by zero, which
    // loses nothing even in the 16-bit types. No prepare call is needed before this first rotate.
    EXPECT_EQ(TestArrays::floatsOf(layer.rotate(x)), TestArrays::floatsOf(x));
  }
}

TEST(PairwiseRotation, ZeroRowsComeBackWithoutWork) {
  const RotationDerivedState s = identityRotationState(48, 3);
  const Array x = arrays::zeros({0, 48}, Dtype::Float32);
  // Calls the free function with a hand-made identity state, so the early return for empty input
  // is tested without a layer around it.
  const Array y = applyPairwiseRotation(x, s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 16, 3);
  EXPECT_EQ(y.shape(), (Shape{0, 48}));
  // Comparing buffers proves that the input itself is handed back, not a new empty array.
  EXPECT_EQ(y.buffer(), x.buffer());
  // Neither tile height may have been cached for this key. The check relies on no other test in
  // the process rotating Float32 rows with group size 16 and 3 rounds, so keep that combination
  // unique to this test.
  const auto names = cachedRotationKernelNames();
  EXPECT_EQ(rotationKernelCount(names, "paro_rotate_generic_r1_g16_k3_float") +
                rotationKernelCount(names, "paro_rotate_generic_r4_g16_k3_float"),
            0);
}

TEST(PairwiseRotation, AnyLeadingShapeComesBackUnchanged) {
  PairwiseRotation layer(128, 32, 2);
  fillRandomRotation(layer, 8);
  layer.prepareDerivedRotationState();
  const Array x = randomRows({2, 3, 128}, 4, Dtype::Float32);
  const Array y = layer.rotate(x);
  EXPECT_EQ(y.shape(), (Shape{2, 3, 128}));
  // All leading axes are treated as rows: {2, 3, 128} must give the same numbers as the six rows
  // of {6, 128}.
  EXPECT_EQ(TestArrays::floatsOf(y), TestArrays::floatsOf(layer.rotate(x.reshape({6, 128}))));
  const Array single = randomRows({128}, 5, Dtype::Float32);
  EXPECT_EQ(layer.rotate(single).shape(), (Shape{128}));
  // The last axis must match the layer's dims. Here 64 is a multiple of the group size 32 but not
  // the expected 128, so it is refused.
  EXPECT_THROW(layer.rotate(randomRows({2, 64}, 5, Dtype::Float32)), arrays::ArrayError);
}

TEST(PairwiseRotation, RoundsAreAppliedInOrder) {
  // Round A rotates channels (0, 1), round B (1, 2): they share channel 1.
  auto build = [](bool swapped) {
    PairwiseRotation layer(4, 4, 2);
    // Pairs are stored flat, two channels after each other: a is (0, 1), (2, 3) and b is (1, 2),
    // (0, 3).
    const std::vector<std::int16_t> a{0, 1, 2, 3}, b{1, 2, 0, 3};
    std::vector<std::int16_t> pairs = swapped ? b : a;
    const auto& second = swapped ? a : b;
    pairs.insert(pairs.end(), second.begin(), second.end());
    // The second angle of each round is zero, so only the pairs (0, 1) and (1, 2) turn. Angles
    // must be swapped along with their pairs, or the two layers would differ in more than the
    // order of rounds.
    const std::vector<float> ta{0.7f, 0.0f}, tb{-1.1f, 0.0f};
    std::vector<float> theta = swapped ? tb : ta;
    const auto& secondTheta = swapped ? ta : tb;
    theta.insert(theta.end(), secondTheta.begin(), secondTheta.end());
    layer.update(std::map<std::string, Array>{{"theta", Array(theta, Shape{2, 2})},
                                              {"pairs", Array(pairs, Shape{2, 4})},
                                              {"channel_scales", arrays::ones({1, 4})}});
    layer.prepareDerivedRotationState();
    return layer;
  };
  const Array x(std::vector<float>{1, 2, 3, 4}, Shape{1, 4});
  const PairwiseRotation inOrder = build(false), swapped = build(true);
  const auto y = TestArrays::floatsOf(inOrder.rotate(x)), z = TestArrays::floatsOf(swapped.rotate(x));
  const auto want = referenceRotation(inOrder, x);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(y[i], want[i], 1e-6f);
  // Guards against a test that passes for either order: channel 1 takes part in both turns, so
  // swapping the rounds has to change it visibly.
  EXPECT_GT(std::fabs(y[1] - z[1]), 0.1f);
}

TEST(RotationGeometry, FirstFailingCheckGivesTheMessage) {
  struct Case {
    std::int64_t dims, groupSize, krot;
    std::optional<std::string> message;
  };
  // The row with dims 200, group size 3 and krot 0 breaks every rule at once and must report krot,
  // which fixes the order of the checks. The two rows with nullopt are accepted, one of them
  // exactly at the group size limit of 2048.
  for (const Case& c : std::vector<Case>{
           {256, 128, 0, "krot must be >= 1 (got 0)"},
           {256, 3, 8, "groupSize must be even and >= 2 (got 3)"},
           {256, 0, 8, "groupSize must be even and >= 2 (got 0)"},
           {8192, 4096, 8, "groupSize must be <= 2048 (got 4096)"},
           {200, 128, 8, "dims must be a positive multiple of groupSize (got dims 200, groupSize 128)"},
           {64, 128, 8, "dims must be a positive multiple of groupSize (got dims 64, groupSize 128)"},
           {200, 3, 0, "krot must be >= 1 (got 0)"},
           {4096, 2048, 1, std::nullopt},
           {256, 128, 8, std::nullopt},
       }) {
    EXPECT_EQ(validateRotationGeometry(c.dims, c.groupSize, c.krot), c.message) << c.dims << " " << c.groupSize;
    if (c.message) {
      try {
        // The constructor must refuse with the same text that validateRotationGeometry returns, so
        // callers may use either one to find the reason.
        PairwiseRotation(c.dims, c.groupSize, c.krot);
        ADD_FAILURE() << "built with " << *c.message;
      } catch (const RotationGeometryError& e) {
        EXPECT_EQ(e.what(), *c.message);
      }
    }
  }
}

TEST(RotationPairs, UnusablePairsAreRefusedWithTheirRoundGroupAndPair) {
  struct Case {
    const char* name;
    std::int64_t round, index;  // the entry of "pairs" to change
    std::int16_t value;
    const char* message;
  };
  // dims 32, group size 8: the entries of round 1, group 2 start at 16.
  for (const Case& c : std::vector<Case>{
           {"OutOfRange", 1, 16 + 2 * 3 + 1, 8, "round 1, group 2, pair 3 (6, 8): a channel is outside the group"},
           {"Negative", 0, 2, -1, "round 0, group 0, pair 1 (-1, 3)"},
           {"SameChannel", 1, 16 + 1, 0, "round 1, group 2, pair 0 (0, 0): both channels are the same"},
           {"Overlap", 1, 16 + 2 * 2, 1, "round 1, group 2, pair 2 (1, 5): channel 1 is already rotated"},
       }) {
    // Valid pairs: (0, 1), (2, 3), (4, 5), (6, 7) in every group and round.
    std::vector<std::int16_t> pairs;
    for (int k = 0; k < 2; ++k)
      for (int ch = 0; ch < 32; ++ch) pairs.push_back(static_cast<std::int16_t>(ch % 8));
    // Each round has 32 entries, so "OutOfRange" changes entry 1 * 32 + 16 + 7 = 55. That is the
    // second channel of pair 3 in group 2, and turns (6, 7) into (6, 8).
    pairs[static_cast<std::size_t>(c.round * 32 + c.index)] = c.value;
    PairwiseRotation layer(32, 8, 2);
    // The angle 0.3 is not zero on purpose: if a failed prepare let any of the new parameters
    // through, the identity check below would notice.
    layer.update(std::map<std::string, Array>{{"theta", arrays::full({2, 16}, Array(0.3f))},
                                              {"pairs", Array(pairs, Shape{2, 32})},
                                              {"channel_scales", arrays::ones({1, 32})}});
    try {
      layer.prepareDerivedRotationState();
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const RotationGeometryError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message)) << c.name;
    }
    // The layer keeps its identity state.
    const Array x = randomRows({2, 32}, 1, Dtype::Float32);
    EXPECT_EQ(TestArrays::floatsOf(layer.rotate(x)), TestArrays::floatsOf(x)) << c.name;
  }
  // Parameters that do not fit the layer are refused as well.
  PairwiseRotation layer(32, 8, 2);
  // Three rounds of angles are loaded into a layer built for two. The update itself goes through,
  // and the mismatch is reported by the prepare call.
  layer.update(std::map<std::string, Array>{{"theta", arrays::zeros({3, 16})}}, false);
  EXPECT_THROW(layer.prepareDerivedRotationState(), RotationGeometryError);
}

TEST(RotationKernelCache, OneEntryPerKeyAndOneMoreForANewElementType) {
  PairwiseRotation layer(96, 32, 5);
  fillRandomRotation(layer, 2);
  layer.prepareDerivedRotationState();
  // Taken after prepareDerivedRotationState and before the first rotate, so the differences below
  // count only what the forward passes add.
  const std::size_t before = cachedRotationKernelNames().size();
  layer.rotate(randomRows({3, 96}, 1, Dtype::Float32));
  // Three and nine rows both use four-row tiles, so the row count must not add a second entry.
  layer.rotate(randomRows({9, 96}, 2, Dtype::Float32));
  auto names = cachedRotationKernelNames();
  EXPECT_EQ(names.size(), before + 1);
  EXPECT_EQ(rotationKernelCount(names, "paro_rotate_generic_r4_g32_k5_float"), 1);
  layer.rotate(randomRows({3, 96}, 1, Dtype::Float16));
  names = cachedRotationKernelNames();
  EXPECT_EQ(names.size(), before + 2);
  EXPECT_EQ(rotationKernelCount(names, "paro_rotate_generic_r4_g32_k5_half"), 1);

  // Group size 128 has its own kernels whose names leave out both "generic" and the group size;
  // other sizes carry a g part. The key lists tile height, group size, rounds and element type.
  EXPECT_EQ(rotationKernelName({4, 128, 8, Dtype::Float16}), "paro_rotate_r4_k8_half");
  EXPECT_EQ(rotationKernelName({1, 128, 3, Dtype::BFloat16}), "paro_rotate_r1_k3_bfloat16_t");
  EXPECT_EQ(rotationKernelName({1, 64, 8, Dtype::Float32}), "paro_rotate_generic_r1_g64_k8_float");
}

TEST(PairwiseRotation, OtherElementTypesAreRefusedByName) {
  const RotationDerivedState s = identityRotationState(32, 1);
  try {
    // State and geometry fit each other here, so the element type is the one thing left to object
    // to.
    applyPairwiseRotation(arrays::zeros({2, 32}, Dtype::Int32), s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 8,
                          1);
    ADD_FAILURE() << "int32 input accepted";
  } catch (const arrays::ArrayError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("int32"));
  }
  // A state that does not fit the input, or a geometry that does not
  // validate, is refused too.
  EXPECT_THROW(applyPairwiseRotation(arrays::zeros({2, 32}), s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 8, 2),
               arrays::ArrayError);
  // Group size 3 is odd, so this fails as a geometry error, while a state with too few rounds is
  // an array error.
  EXPECT_THROW(applyPairwiseRotation(arrays::zeros({2, 32}), s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 3, 1),
               RotationGeometryError);
}

// A state handed in directly, bypassing the checked packing: channels
// outside the group are left alone rather than read or written outside it.
TEST(PairwiseRotation, UncheckedPairsOutsideTheGroupAreNotTouched) {
  RotationDerivedState s = identityRotationState(16, 1);
  // Sine one and cosine zero make every accepted pair a quarter turn, so the state is no longer
  // the identity.
  s.sinTheta = arrays::ones({1, 8});
  s.cosTheta = arrays::zeros({1, 8});
  // A packed entry keeps the first channel in the low 16 bits and the second in the high 16 bits,
  // so 1 << 16 means (0, 1). With group size 8 there are four slots per group, and slot 4 is the
  // first of group 1.
  std::vector<std::int32_t> packed(8, 1 << 16);  // (0, 1) in every slot of group 0 and 1
  packed[1] = 0 | (65535 << 16);
  packed[4] = 9 | (1 << 16);
  s.packedPairs = Array(packed, Shape{1, 8});
  const Array x = randomRows({5, 16}, 3, Dtype::Float32);
  const Array y = applyPairwiseRotation(x, s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 8, 1);
  EXPECT_EQ(y.shape(), x.shape());
}

TEST(RotationKernelCache, ConcurrentForwardPassesShareIt) {
  PairwiseRotation layer(256, 128, 2);
  fillRandomRotation(layer, 12);
  layer.prepareDerivedRotationState();
  const Array x = randomRows({4, 256}, 13, Dtype::BFloat16);
  // Computed on this thread before the others start, as the value each of them must reproduce
  // exactly.
  const auto want = TestArrays::floatsOf(layer.rotate(x));
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  // The result vector already has its four elements, and each thread writes only its own, so the
  // writes need no lock. Reading them is allowed only after the joins below.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) got[i] = TestArrays::floatsOf(layer.rotate(x));
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
