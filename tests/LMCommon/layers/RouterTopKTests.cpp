/*
 * Tests how a router picks the k highest-ranked experts from a row of selection values and returns
 * their ids with scores. The parameterised rows go through fusedRouterTopK and are compared both
 * with a hand-written list and with bruteForce, a plain sort that states the ranking and tie
 * rules; the many-row test reuses that sort. The later tests pin normalisation, bfloat16 rounding,
 * the inputs that supportsFusedRouterTopK accepts, agreement between the two paths behind
 * moeRouterTopK, and the messages printed on misuse.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/RouterTopK.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Reads the elements as uint32, so an index array of another type is cast by the caller first, as
// the path comparison below does.
std::vector<std::uint32_t> ids(const Array& a) { return arrays::contiguous(a).toVector<std::uint32_t>(); }

// Brute force: rank experts by selection (NaN highest, ties to the lower id
// in descending and the higher id in ascending), list the top k in the
// order asked, equal values by increasing id.
std::vector<std::uint32_t> bruteForce(const std::vector<float>& sel, int k, FusedRouterTopKOrder order) {
  const bool desc = order == FusedRouterTopKOrder::descending;
  auto greater = [&](std::uint32_t a, std::uint32_t b) {  // a ranks above b
    // Both zeros become +0 here, so -0 and 0 tie and the id decides between them.
    const float va = sel[a] == 0.0f ? 0.0f : sel[a], vb = sel[b] == 0.0f ? 0.0f : sel[b];
    const bool na = std::isnan(va), nb = std::isnan(vb);
    // A comparison with NaN is false both ways, which would break the strict ordering std::sort
    // needs; NaN is therefore ranked before the values are compared. Two NaNs fall through to the
    // id rule.
    if (na != nb) return na;
    if (!na && va != vb) return va > vb;
    // Ids are distinct, so no two experts compare equal and the result is the same although
    // std::sort is not stable.
    return desc ? a < b : a > b;
  };
  std::vector<std::uint32_t> all(sel.size());
  std::iota(all.begin(), all.end(), 0u);
  std::sort(all.begin(), all.end(), greater);
  // Needs k no larger than the row, or the end iterator would run past the vector.
  std::vector<std::uint32_t> top(all.begin(), all.begin() + k);
  // Turning the ranking round gives smallest first and also puts equal values back in increasing
  // id. For the TiesAtCut row with k = 3 the ascending ranking is 4, 7, 2, listed as 2, 7, 4.
  if (!desc) std::reverse(top.begin(), top.end());
  return top;
}

struct TopKCase {
  const char* name;
  std::vector<float> selection;
  int k;
  FusedRouterTopKOrder order;
  std::vector<std::uint32_t> expected;
};

class RouterTopKCases : public testing::TestWithParam<TopKCase> {};

// The hand-written ids are compared with the call and the call with bruteForce, so a mistake in
// the reference sort shows up as well.
TEST_P(RouterTopKCases, PicksAndOrdersLikeBruteForce) {
  const TopKCase& c = GetParam();
  const Array sel(c.selection, Shape{1, static_cast<std::int64_t>(c.selection.size())});
  // The same array serves as selection and as values, and normalisation is off, so each score must
  // be the untouched input of its expert.
  auto [inds, scores] = fusedRouterTopK(sel, sel, c.k, false, c.order);
  EXPECT_EQ(ids(inds), c.expected);
  EXPECT_EQ(ids(inds), bruteForce(c.selection, c.k, c.order));
  ASSERT_EQ(scores.shape(), (Shape{1, c.k}));
  const std::vector<float> got = TestArrays::floatsOf(scores);
  for (int q = 0; q < c.k; ++q) {
    const float want = c.selection[c.expected[static_cast<std::size_t>(q)]];
    // NaN is unequal to itself, so a picked NaN needs its own check.
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got[static_cast<std::size_t>(q)]));
    else
      EXPECT_EQ(got[static_cast<std::size_t>(q)], want);
  }
}

using O = FusedRouterTopKOrder;
// The rows aim at the edges of the ranking: equal values cut by k, where descending keeps the
// lower ids and ascending the higher ones; k equal to the row length; NaN above 5; zeros of either
// sign; and infinities, where ascending ends with +infinity.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouterTopKCases,
    testing::Values(
        TopKCase{"EqualDescending", std::vector<float>(8, 1.0f), 2, O::descending, {0, 1}},
        TopKCase{"EqualAscending", std::vector<float>(8, 1.0f), 2, O::ascending, {6, 7}},
        TopKCase{"TiesAtCutDescending", {0.1f, 0.5f, 0.5f, 0.2f, 0.9f, 0.0f, 0.3f, 0.5f}, 3, O::descending, {4, 1, 2}},
        TopKCase{"TiesAtCutAscending", {0.1f, 0.5f, 0.5f, 0.2f, 0.9f, 0.0f, 0.3f, 0.5f}, 3, O::ascending, {2, 7, 4}},
        TopKCase{"AllExperts", {0.3f, -1.0f, 2.0f, 0.3f}, 4, O::descending, {2, 0, 3, 1}},
        TopKCase{"NaNFirst", {1.0f, nan, 5.0f, -2.0f}, 2, O::descending, {1, 2}},
        TopKCase{"SignedZerosTie", {-0.0f, 0.0f, -1.0f, -0.0f}, 3, O::descending, {0, 1, 3}},
        TopKCase{"InfinitiesAscending", {-INFINITY, INFINITY, 3.0f, -5.0f}, 3, O::ascending, {3, 2, 1}}),
    [](const auto& info) { return info.param.name; });

// Picks 3 and 2, whose sum is 5, giving 3/5 = 0.6 and 2/5 = 0.4; the weights must follow their ids
// when the listing order is reversed.
TEST(RouterTopK, NormalisesPickedValuesInEitherOrder) {
  const Array sel({1.0f, 3.0f, 2.0f, 0.5f}, Shape{4});
  auto [di, ds] = fusedRouterTopK(sel, sel, 2, true, O::descending);
  EXPECT_EQ(ids(di), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_THAT(TestArrays::floatsOf(ds), testing::ElementsAre(testing::FloatEq(0.6f), testing::FloatEq(0.4f)));
  auto [ai, as] = fusedRouterTopK(sel, sel, 2, true, O::ascending);
  EXPECT_EQ(ids(ai), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_THAT(TestArrays::floatsOf(as), testing::ElementsAre(testing::FloatEq(0.4f), testing::FloatEq(0.6f)));

  // Selection by logits, weights from separate values; a zero sum gives NaN.
  const Array values({0.0f, 0.0f, 7.0f, 1.0f}, Shape{4});
  // The logits still pick experts 1 and 2, but their weights come from 0 and 7: 0/7 = 0 and 7/7 =
  // 1.
  auto [zi, zs] = fusedRouterTopK(sel, values, 2, true, O::descending);
  EXPECT_EQ(ids(zi), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_THAT(TestArrays::floatsOf(zs), testing::ElementsAre(0.0f, 1.0f));
  // With k = 1 the one picked value is 0, so the division is 0/0.
  auto [ni, ns] = fusedRouterTopK(sel, values, 1, true, O::descending);
  EXPECT_TRUE(std::isnan(TestArrays::floatsOf(ns)[0]));
}

TEST(RouterTopK, BFloat16SumsInTheElementType) {
  // 1 + 2^-8 is not a bfloat16: the sum rounds to 1 + 2^-7 or 1 in bfloat16
  // slot by slot; the division is in bfloat16 too.
  const std::vector<float> v{0.5f, 0.25f, 0.25f + 1.0f / 256.0f, 0.0f};
  const Array sel = Array(v, Shape{4}).astype(Dtype::BFloat16);
  auto [inds, scores] = fusedRouterTopK(sel, sel, 3, true, O::descending);
  EXPECT_EQ(scores.dtype(), Dtype::BFloat16);
  // Gathers the values in the order of the returned ids, because the rounded sum depends on the
  // order of the additions.
  const std::vector<float> picked = TestArrays::floatsOf(arrays::take(sel, inds));
  float acc = 0.0f;
  auto bf = [](float f) { return arrays::bfloat16ToFloat(arrays::floatToBfloat16(f)); };
  // The picks are 0.5, 0.25 + 2^-8 and 0.25. The first addition is exact in bfloat16; the second
  // lands on 1 + 2^-8, halfway between two bfloat16 neighbours, so rounding after each step
  // matters.
  for (float p : picked) acc = bf(p + acc);
  const std::vector<float> got = TestArrays::floatsOf(scores);
  for (std::size_t q = 0; q < 3; ++q) EXPECT_EQ(got[q], bf(picked[q] / acc));
}

TEST(RouterTopK, ManyRowsInOneCall) {
  std::vector<float> v;
  // Yields 11 different values from -5 to 5, so a row of 16 must contain ties.
  for (int i = 0; i < 2 * 3 * 16; ++i) v.push_back(static_cast<float>((i * 37) % 11) - 5.0f);
  const Array sel(v, Shape{2, 3, 16});
  auto [inds, scores] = fusedRouterTopK(sel, sel, 4, false, O::descending);
  ASSERT_EQ(inds.shape(), (Shape{2, 3, 4}));
  const std::vector<std::uint32_t> got = ids(inds);
  // The leading dimensions 2 and 3 flatten to six rows; row r takes 16 inputs from r * 16 and 4
  // ids from r * 4.
  for (int r = 0; r < 6; ++r) {
    const std::vector<float> row(v.begin() + r * 16, v.begin() + r * 16 + 16);
    const std::vector<std::uint32_t> want = bruteForce(row, 4, O::descending);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + r * 4)) << "row " << r;
  }
}

// Pins the limits: one row, with or without a leading dimension of 1, up to 1024 experts, k from 1
// to the row length, and no integer values. A refusal is not a limit of fusedRouterTopK itself,
// which the test above calls on six rows.
TEST(RouterTopK, EligibilityOfTheSinglePass) {
  EXPECT_TRUE(supportsFusedRouterTopK(arrays::zeros({1, 1024}, Dtype::Float16), 1024));
  EXPECT_TRUE(supportsFusedRouterTopK(arrays::zeros({8}), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(arrays::zeros({2, 8}), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(arrays::zeros({1025}), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(arrays::zeros({8}), 0));
  EXPECT_FALSE(supportsFusedRouterTopK(arrays::zeros({8}), 9));
  EXPECT_FALSE(supportsFusedRouterTopK(arrays::zeros({8}, Dtype::Int32), 2));
}

// The single pass and the array-operation path pick the same experts with
// the same (normalised) weights; only their listing order may differ.
TEST(RouterTopK, SinglePassEqualsArrayOperationPath) {
  std::vector<float> v;
  for (int i = 0; i < 64; ++i) v.push_back(std::sin(static_cast<float>(i) * 1.7f));
  for (bool normalize : {false, true}) {
    const Array one(v, Shape{1, 64});
    auto [fi, fs] = moeRouterTopK(one, 8, normalize);
    // Two identical rows are not eligible and take the array-operation path.
    auto [pi, ps] = moeRouterTopK(arrays::concatenate({one, one}, 0), 8, normalize);
    ASSERT_EQ(pi.shape(), (Shape{2, 8}));
    // Joins each id with its weight and sorts by id, which removes the listing order from the
    // comparison. The offset `from` counts flat slots.
    auto pairs = [](const std::vector<std::uint32_t>& i, const std::vector<float>& s, std::size_t from) {
      std::vector<std::pair<std::uint32_t, float>> p;
      for (std::size_t q = from; q < from + 8; ++q) p.emplace_back(i[q], s[q]);
      std::sort(p.begin(), p.end());
      return p;
    };
    const auto fused = pairs(ids(fi), TestArrays::floatsOf(fs), 0);
    const auto pIds = ids(arrays::astype(pi, Dtype::UInt32));
    const auto pScores = TestArrays::floatsOf(ps);
    // These are the flat offsets at which the two rows of 8 begin, and both rows must equal the
    // single-pass result.
    for (std::size_t row : {0u, 8u}) {
      const auto plain = pairs(pIds, pScores, row);
      for (std::size_t q = 0; q < 8; ++q) {
        EXPECT_EQ(fused[q].first, plain[q].first);
        EXPECT_NEAR(fused[q].second, plain[q].second, 1e-6f);
      }
    }
  }
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the test program
// itself survives. The first call has 4 values for 8 selections, the second asks for 9 of 8
// experts.
TEST(RouterTopKDeathTest, MisuseStopsTheProgram) {
  const Array sel = arrays::zeros({8});
  EXPECT_DEATH(fusedRouterTopK(sel, arrays::zeros({4}), 2, false, O::descending), testing::HasSubstr("same shape"));
  EXPECT_DEATH(fusedRouterTopK(sel, sel, 9, false, O::descending), testing::HasSubstr("k must lie"));
}

}  // namespace
