/*
 * Multiplies rows of x by matrices picked from a bank through an index, using gatherMM and
 * gatherQMM, and checks the results against the same products computed one at a time. The
 * references run in token-then-slot order, so a gathered result can be compared with them as one
 * flat list of floats. Both functions are tried on unsorted indices and again on sorted ones,
 * where the rows are permuted first and the result is permuted back. The remaining tests cover
 * half precision and the indices and shapes that must be refused.
 */
#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using namespace arrays;

namespace {

// Widening to Float32 first lets one comparison serve BFloat16 results as well.
std::vector<float> floats(const Array& a) { return contiguous(astype(a, Dtype::Float32)).toVector<float>(); }

// Reference: for every token row t of x [T, K] and slot s of idx [T, S],
// x_t · bank[idx[t, s]] computed row by row with the plain product.
Array perRowReference(const Array& x, const Array& bank, const std::vector<std::int64_t>& idx, std::int64_t slots) {
  std::vector<Array> rows;
  const std::int64_t tokens = x.dim(0);
  for (std::int64_t t = 0; t < tokens; ++t)
    for (std::int64_t s = 0; s < slots; ++s) {
      const std::int64_t e = idx[static_cast<std::size_t>(t * slots + s)];
      // Slicing keeps the sliced axis at length 1. The token row therefore stays a [1, K] matrix,
      // while squeeze drops the expert axis to leave [K, N], and each product is [1, N].
      rows.push_back(matmul(sliceAxis(x, 0, t, t + 1), squeeze(sliceAxis(bank, 0, e, e + 1), 0)));
    }
  return concatenate(rows, 0);  // [T × S, N]
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  // A fatal assertion leaves only this helper. It stops the loop from reading past the shorter
  // vector, but the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Expert ids in [0, experts), scattered by a fixed linear congruential sequence.
Array expertIds(std::int64_t tokens, std::int64_t slots, std::int64_t experts, std::uint32_t seed) {
  std::vector<std::uint32_t> ids;
  std::uint32_t state = seed;
  for (std::int64_t i = 0; i < tokens * slots; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on; a signed state would
    // overflow.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a sequence repeat with short periods, so they are shifted out before
    // the remainder is taken. With one expert every id is 0.
    ids.push_back((state >> 8) % static_cast<std::uint32_t>(experts));
  }
  return Array(ids, Shape{tokens, slots});
}

struct Case {
  const char* name;
  std::int64_t tokens, slots, experts;
};

class GatherMMCases : public testing::TestWithParam<Case> {};

// Several experts per row, broadcasting [T, 1, 1, K] against [T, S], and the
// flattened, sorted form with its inverse permutation give the same rows.
TEST_P(GatherMMCases, MatchesPerRowProductsUnsortedAndSorted) {
  const Case c = GetParam();
  const std::int64_t k = 24, n = 20;
  const Array x = random::normal({c.tokens, k}, Dtype::Float32, 0, 1, random::key(1));
  const Array bank = random::normal({c.experts, k, n}, Dtype::Float32, 0, 1, random::key(2));
  const Array idxArr = expertIds(c.tokens, c.slots, c.experts, 3);
  std::vector<std::int64_t> idx = idxArr.astype(Dtype::Int64).toVector<std::int64_t>();
  const std::vector<float> want = floats(perRowReference(x, bank, idx, c.slots));

  // The batch axes [T, 1] broadcast against the [T, S] indices, so each token row meets S experts
  // without being copied here. The last 1 before K is the number of left rows per product.
  const Array unsorted = gatherMM(x.reshape({c.tokens, 1, 1, k}), bank, idxArr);
  ASSERT_EQ(unsorted.shape(), (Shape{c.tokens, c.slots, 1, n}));
  expectNear(floats(unsorted), want, 1e-4f);

  const Array flat = idxArr.flatten();
  const Array order = argsort(flat);
  // Position p in the flat list belongs to token p / slots: with 8 slots, position 19 is slot 3 of
  // token 2. Dividing the sorted positions therefore finds the row each sorted index needs.
  const Array rows = take(x.reshape({c.tokens, 1, k}), floorDivide(order, Array(static_cast<int>(c.slots))), 0);
  // The indices must really be ascending when the flag is set, which taking them in argsort order
  // ensures.
  const Array sorted = gatherMM(rows, bank, take(flat, order), /*sortedIndices=*/true);
  ASSERT_EQ(sorted.shape(), (Shape{c.tokens * c.slots, 1, n}));
  // The argsort of a permutation is its inverse: for order {2, 0, 1} it is {1, 2, 0}, which puts
  // every row back in its token and slot position.
  expectNear(floats(take(sorted, argsort(order), 0)), want, 1e-4f);
}

// Prefill spreads 72 rows over 6 experts, so experts repeat, while fewRows has 12 rows for 64
// experts, so most are never selected. The names become test name suffixes and must stay unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Routing, GatherMMCases,
                         testing::Values(Case{"decode", 1, 8, 16}, Case{"prefill", 9, 8, 6}, Case{"oneExpert", 5, 2, 1},
                                         Case{"fewRows", 3, 4, 64}),
                         [](const auto& info) { return info.param.name; });

TEST(GatherMM, RowsWithSeveralLeftRowsAndHalfPrecision) {
  const Array x = random::normal({3, 2, 8}, Dtype::BFloat16, 0, 1, random::key(4));
  const Array bank = random::normal({4, 8, 5}, Dtype::BFloat16, 0, 1, random::key(5));
  // Matrix 3 is used twice and matrices 1 and 2 not at all, with the indices out of order.
  const Array idx({3, 0, 3}, Shape{3});
  const Array got = gatherMM(x, bank, idx);
  ASSERT_EQ(got.shape(), (Shape{3, 2, 5}));
  EXPECT_EQ(got.dtype(), Dtype::BFloat16);
  const std::vector<std::int64_t> e{3, 0, 3};
  for (std::int64_t i = 0; i < 3; ++i) {
    const Array want = matmul(squeeze(sliceAxis(x, 0, i, i + 1), 0), squeeze(sliceAxis(bank, 0, e[i], e[i] + 1), 0));
    expectNear(floats(sliceAxis(got, 0, i, i + 1)), floats(want), 1e-6f);
  }
}

TEST(GatherMM, RefusesBadIndicesAndShapes) {
  const Array x = zeros({2, 1, 4});
  const Array bank = zeros({3, 4, 2});
  // The bank holds 3 matrices, so 3 is the first index out of range.
  EXPECT_THROW(gatherMM(x, bank, Array({0, 3}, Shape{2})), ArrayError);
  // Negative indices are refused here, not counted from the end as take does.
  EXPECT_THROW(gatherMM(x, bank, Array({0, -1}, Shape{2})), ArrayError);
  EXPECT_THROW(gatherMM(x, bank, Array({0.0f, 1.0f}, Shape{2})), ArrayError);
  EXPECT_THROW(gatherMM(x, zeros({3, 5, 2}), Array({0, 1}, Shape{2})), ArrayError);
  EXPECT_THROW(gatherMM(x, bank, Array({0, 1, 2}, Shape{3})), ArrayError);
}

TEST(GatherQMM, MatchesPerRowQuantizedProductsUnsortedAndSorted) {
  const std::int64_t tokens = 10, slots = 8, experts = 12, k = 64, n = 32;
  const Array w = random::normal({experts, n, k}, Dtype::Float32, 0, 1, random::key(6));
  // The bank is stored as [experts, N, K], so the products below pass true to transpose it. Groups
  // of 32 split each row of 64 weights into two.
  auto [wq, scales, biases] = quantize(w, 32, 4);
  const Array x = random::normal({tokens, k}, Dtype::Float32, 0, 1, random::key(7));
  const Array idxArr = expertIds(tokens, slots, experts, 8);
  const std::vector<std::int64_t> idx = idxArr.astype(Dtype::Int64).toVector<std::int64_t>();

  // Reference: every row alone through the quantised product with its expert.
  std::vector<Array> refRows;
  for (std::int64_t t = 0; t < tokens; ++t)
    for (std::int64_t s = 0; s < slots; ++s) {
      const std::int64_t e = idx[static_cast<std::size_t>(t * slots + s)];
      // All three arrays are cut at the same expert, since the packed weights only make sense with
      // their own scales and biases.
      auto expert = [&](const Array& a) { return squeeze(sliceAxis(a, 0, e, e + 1), 0); };
      refRows.push_back(
          quantizedMatmul(sliceAxis(x, 0, t, t + 1), expert(wq), expert(scales), expert(biases), true, 32, 4));
    }
  const std::vector<float> want = floats(concatenate(refRows, 0));
  const Array unsorted = gatherQMM(x.reshape({tokens, 1, 1, k}), wq, scales, biases, idxArr, true, 32, 4);
  ASSERT_EQ(unsorted.shape(), (Shape{tokens, slots, 1, n}));
  expectNear(floats(unsorted), want, 2e-3f);

  const Array flat = idxArr.flatten();
  const Array order = argsort(flat);
  const Array rows = take(x.reshape({tokens, 1, k}), floorDivide(order, Array(static_cast<int>(slots))), 0);
  const Array sorted =
      gatherQMM(rows, wq, scales, biases, take(flat, order), true, 32, 4, QuantizationMode::affine, true);
  expectNear(floats(take(sorted, argsort(order), 0)), want, 2e-3f);
}

TEST(GatherQMM, RefusesMismatchedBank) {
  const Array w = random::normal({2, 8, 64}, Dtype::Float32, 0, 1, random::key(9));
  auto [wq, scales, biases] = quantize(w, 64, 4);
  const Array x = zeros({1, 1, 64});
  // Index 0 is valid for every array, so the refusal has to come from scales covering one expert
  // while the weights cover two.
  EXPECT_THROW(gatherQMM(x, wq, sliceAxis(scales, 0, 0, 1), biases, Array({0}, Shape{1}), true, 64, 4), ArrayError);
  EXPECT_THROW(gatherQMM(x, wq, scales, biases, Array({2}, Shape{1}), true, 64, 4), ArrayError);
}

}  // namespace
