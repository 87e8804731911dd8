/*
 * Checks reductions, softmax and running sums against plain loops in double or short lists worked
 * out by hand. The sum tests cover each set of axes of a small array and one large array. The
 * argmax and argmin tests place ties, NaNs and extremes at chosen positions in short and long
 * rows, since a scan done in lanes or pieces must still answer like one pass from the left. The
 * thread count is set to 4 before the long rows and set again after them.
 */
#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace arrays;

namespace {

// The same seed gives the same values on one standard library. Another may shape the normal draws
// differently, so the tests derive their references from the returned values.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Sum of a [A, B, C] array over the axes in `mask` (bit 0 = A ...), in double.
std::vector<double> referenceSum(const std::vector<float>& v, const Shape& s, int mask) {
  // Reduced axes stay with length 1, matching the keep-dimensions results they are compared with.
  Shape out = {mask & 1 ? 1 : s[0], mask & 2 ? 1 : s[1], mask & 4 ? 1 : s[2]};
  std::vector<double> r(out[0] * out[1] * out[2], 0.0);
  for (std::int64_t i = 0; i < s[0]; ++i)
    for (std::int64_t j = 0; j < s[1]; ++j)
      for (std::int64_t k = 0; k < s[2]; ++k) {
        // A reduced axis always adds index 0, so all its elements meet in one cell. With mask 5
        // the output is [1, 7, 1] and o is simply j.
        std::int64_t o = ((mask & 1 ? 0 : i) * out[1] + (mask & 2 ? 0 : j)) * out[2] + (mask & 4 ? 0 : k);
        r[o] += v[(i * s[1] + j) * s[2] + k];
      }
  return r;
}

TEST(Reductions, SumAndMeanOverEveryAxisSetMatchDoubleSums) {
  Shape s = {5, 7, 9};
  std::vector<float> v = randomValues(5 * 7 * 9, 1);
  Array a(v, s);
  // Masks 1 to 7 cover each non-empty choice of the three axes; 7 reduces the whole array to one
  // element.
  for (int mask = 1; mask < 8; ++mask) {
    std::vector<int> axes;
    for (int d = 0; d < 3; ++d)
      if (mask & (1 << d)) axes.push_back(d);
    std::vector<double> ref = referenceSum(v, s, mask);
    Array got = sum(a, axes, true);
    ASSERT_EQ(got.size(), static_cast<std::int64_t>(ref.size()));
    std::vector<float> g = got.toVector<float>();
    std::vector<float> m = mean(a, axes, true).toVector<float>();
    // The number of inputs behind each output, which turns the reference sum into a mean. For mask
    // 5 it is 315 / 7 = 45.
    std::int64_t count = a.size() / got.size();
    for (std::size_t i = 0; i < ref.size(); ++i) {
      EXPECT_NEAR(g[i], ref[i], 1e-4 * (1 + std::fabs(ref[i]))) << mask;
      EXPECT_NEAR(m[i], ref[i] / count, 1e-5 * (1 + std::fabs(ref[i]))) << mask;
    }
    // The same through a transposed (strided) view.
    Array t = transpose(transpose(a));
    EXPECT_EQ(sum(t, axes, true).toVector<float>(), g);
  }
}

TEST(Reductions, LargeSingleSumIsSplitOverThreadsAndStaysAccurate) {
  std::vector<float> v = randomValues(1 << 20, 2);
  double ref = 0;
  for (float x : v) ref += x;
  Array a(v, {1 << 20});
  EXPECT_NEAR(sum(a).item<double>(), ref, 1e-3);
  // bf16 input is summed in double too.
  Array h = a.astype(bfloat16);
  // The reference adds the values after their conversion, because rounding to bfloat16 has already
  // moved them away from v.
  double refH = 0;
  for (float x : h.toVector<float>()) refH += x;
  EXPECT_NEAR(sum(h.astype(float32)).item<double>(), refH, 1e-2);
  // The result keeps the input's dtype. Its few digits could not show a 1e-2 error in a large sum,
  // so the accuracy check above goes through float32.
  EXPECT_EQ(sum(h).dtype(), bfloat16);
}

TEST(Reductions, MaxMinArgmaxArgminAndIntegerSums) {
  Array a(std::vector<float>{3, 9, 9, -1, 4, 2}, {2, 3});
  EXPECT_EQ(max(a, 1).toVector<float>(), (std::vector<float>{9, 4}));
  EXPECT_EQ(min(a, 0).toVector<float>(), (std::vector<float>{-1, 4, 2}));
  EXPECT_EQ(argmax(a, 1).toVector<int>(), (std::vector<int>{1, 1}));  // first of equal maxima
  EXPECT_EQ(argmin(a, 1).toVector<int>(), (std::vector<int>{0, 0}));
  EXPECT_EQ(argmax(a).item<int>(), 1);
  EXPECT_EQ(argmax(a, 1).dtype(), uint32);
  // One NaN makes the maximum NaN, although a plain greater-than comparison would skip it.
  EXPECT_TRUE(std::isnan(max(Array(std::vector<float>{1, NAN, 2}, {3})).item<float>()));
  Array b(std::vector<std::uint8_t>{200, 200, 200}, {3});
  // Small integers are widened before adding: three times 200 is 600, which a uint8 cannot hold.
  EXPECT_EQ(sum(b).dtype(), int32);
  EXPECT_EQ(sum(b).item<int>(), 600);
  EXPECT_EQ(prod(Array(std::vector<int>{2, 3, 4}, {3})).item<int>(), 24);
  EXPECT_TRUE(all(Array(std::vector<int>{1, 2}, {2})).item<bool>());
  EXPECT_FALSE(any(zeros({4}, bool_)).item<bool>());
  // An empty array has no largest element to return, so the call throws.
  EXPECT_THROW(max(zeros({0})), ArrayError);
}

// Rows longer than a few lanes, with the extreme or a NaN anywhere: the first
// position of the extreme, or of the first NaN, as one scan from the left
// finds it.
TEST(Reductions, ArgmaxAndArgminOfLongRowsFindTheFirstExtremeOrNaN) {
  struct Case {
    const char* what;
    std::vector<float> values;
    int argmax, argmin;
  };
  // 37 is not a multiple of 4, 8 or 16, so a scan in lanes of those widths has a tail. The ramp
  // runs from -5 at index 0 to 5 at index 10 and then repeats, so the plain ramp already contains
  // ties.
  std::vector<float> ramp(37);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 11) - 5.0f;
  auto with = [&](std::vector<std::pair<int, float>> changes) {
    std::vector<float> v = ramp;
    for (auto [at, value] : changes) v[std::size_t(at)] = value;
    return v;
  };
  // For a row with NaNs both answers are the first NaN, even when a larger value such as 99 stands
  // before it. Equal values go to the lowest index.
  const Case cases[] = {
      {"repeating ramp", ramp, 10, 0},
      {"extremes in the tail", with({{35, 9.0f}, {36, -9.0f}}), 35, 36},
      {"equal extremes in different lanes", with({{3, 9.0f}, {20, 9.0f}, {12, -9.0f}, {13, -9.0f}}), 3, 12},
      {"a NaN wins from its position", with({{17, NAN}, {30, NAN}, {2, 99.0f}}), 17, 17},
      {"a NaN first", with({{0, NAN}}), 0, 0},
      {"signed zeros are equal", std::vector<float>(9, -0.0f), 0, 0},
      {"infinities", with({{9, INFINITY}, {25, -INFINITY}}), 9, 25},
  };
  for (const Case& c : cases) {
    const Array a(c.values, {std::int64_t(c.values.size())});
    EXPECT_EQ(argmax(a).item<int>(), c.argmax) << c.what;
    EXPECT_EQ(argmin(a).item<int>(), c.argmin) << c.what;
  }
  // A vocabulary-long row is scanned in pieces on the pool: extremes, ties
  // and NaNs on either side of the pieces' borders give the same answer.
  kernels::setThreadCount(4);
  // An odd length that does not divide evenly into four pieces.
  std::vector<float> wide(100003);
  // The smallest value is first met at 0 and the largest at 999, and both return every 1000
  // elements. A piece that starts later therefore finds equal extremes, and the merge must prefer
  // the earlier one.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = float(i % 1000) * 0.001f - 0.5f;
  auto wideWith = [&](std::vector<std::pair<int, float>> changes) {
    std::vector<float> v = wide;
    for (auto [at, value] : changes) v[std::size_t(at)] = value;
    return v;
  };
  // Zeros of both signs alternate. They compare equal, so index 0 must win for both functions;
  // ordering by bits would choose otherwise.
  std::vector<float> signedZeros(70000, -0.0f);
  for (std::size_t i = 1; i < signedZeros.size(); i += 2) signedZeros[i] = 0.0f;
  // The changed positions lie far apart so that they can fall in different pieces. The changes are
  // listed out of order on purpose of position alone: only the index decides a tie, so 9000 beats
  // 70001.
  const Case wideCases[] = {
      {"long: repeating ramp", wide, 999, 0},
      {"long: equal extremes, the later one first in its piece",
       wideWith({{70001, 7.0f}, {9000, 7.0f}, {99999, -7.0f}, {31000, -7.0f}}), 9000, 31000},
      {"long: a NaN in a later piece beats an earlier extreme", wideWith({{100, 50.0f}, {60000, NAN}}), 60000, 60000},
      {"long: the first of two NaNs", wideWith({{88000, NAN}, {20000, NAN}}), 20000, 20000},
      {"long: extremes at both ends", wideWith({{0, -9.0f}, {100002, 9.0f}}), 100002, 0},
      {"long: signed zeros are equal", signedZeros, 0, 0},
  };
  for (const Case& c : wideCases) {
    const Array a(c.values, {std::int64_t(c.values.size())});
    EXPECT_EQ(argmax(a).item<int>(), c.argmax) << c.what;
    EXPECT_EQ(argmin(a).item<int>(), c.argmin) << c.what;
    // The same row as the last axis of a [1, n] array must give the same index as the flattened
    // call.
    EXPECT_EQ(argmax(reshape(a, {1, -1}), 1).item<int>(), c.argmax) << c.what;
  }
  // The integer version of the tie: both 8s are maxima, and the one at 12000 comes first.
  std::vector<int> wideCounts(50000, 3);
  wideCounts[41000] = 8;
  wideCounts[12000] = 8;
  EXPECT_EQ(argmax(Array(wideCounts, {50000})).item<int>(), 12000);
  kernels::setThreadCount(0);

  // Integers take the same road.
  std::vector<int> counts(19, 4);
  // The maximum stands at 11 and again at 15, so the answer must be 11.
  counts[11] = 7;
  counts[5] = -2;
  counts[15] = 7;
  const Array ints(counts, {19});
  EXPECT_EQ(argmax(ints).item<int>(), 11);
  EXPECT_EQ(argmin(ints).item<int>(), 5);
}

TEST(Reductions, LogsumexpVarAndStdMatchDoublePrecision) {
  std::vector<float> v = randomValues(4 * 50, 3);
  v[7] = 80.0f;  // exp overflows float without the max shift
  Array a(v, {4, 50});
  std::vector<float> lse = logsumexp(a, 1).toVector<float>();
  // The last argument is taken off the divisor: this variance divides by 49, while the standard
  // deviation below uses its default and divides by 50.
  std::vector<float> va = var(a, 1, false, 1).toVector<float>();
  std::vector<float> sd = arrays::std(a, 1).toVector<float>();
  for (int r = 0; r < 4; ++r) {
    double mx = -INFINITY, s = 0, mu = 0, ss = 0;
    for (int i = 0; i < 50; ++i) mx = std::max<double>(mx, v[r * 50 + i]);
    // Subtracting the row's maximum keeps each exponential at or below 1. The maximum is added
    // back after the logarithm.
    for (int i = 0; i < 50; ++i) s += std::exp(v[r * 50 + i] - mx);
    for (int i = 0; i < 50; ++i) mu += v[r * 50 + i] / 50.0;
    for (int i = 0; i < 50; ++i) ss += (v[r * 50 + i] - mu) * (v[r * 50 + i] - mu);
    EXPECT_NEAR(lse[r], mx + std::log(s), 1e-4);
    // The limit is relative to the variance, because the row holding 80 has a much larger one than
    // the others.
    EXPECT_NEAR(va[r], ss / 49, 1e-4 * ss / 49);
    EXPECT_NEAR(sd[r], std::sqrt(ss / 50), 1e-5 * std::sqrt(ss / 50));
  }
  // With all inputs at minus infinity, the shift by the maximum would compute infinity minus
  // infinity and give NaN, so this case needs its own answer.
  EXPECT_EQ(logsumexp(full({3}, Array(-INFINITY))).item<float>(), -INFINITY);
}

TEST(Reductions, SoftmaxRowsSumToOneAndMaskedEntriesVanish) {
  // The first row has a masked entry at minus infinity. The second has two equal logits of 1000,
  // whose plain exponentials overflow even a double.
  Array x(std::vector<float>{1, 2, 3, -INFINITY, 1000, 1000, 0, 0}, {2, 4});
  std::vector<float> p = softmax(x, -1).toVector<float>();
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0f, 1e-6);
  // Exactly zero, not merely small, so a masked entry adds nothing.
  EXPECT_EQ(p[3], 0.0f);
  // The two equal logits share the whole weight, as the zeros lie 1000 below them.
  EXPECT_NEAR(p[4], 0.5f, 1e-6);  // no overflow at large logits
  EXPECT_EQ(softmax(x.astype(bfloat16)).dtype(), bfloat16);
  std::vector<float> ls = logSoftmax(x, 1).toVector<float>();
  EXPECT_NEAR(std::exp(ls[0]), p[0], 1e-6);
  // Softmax over axis 0 equals softmax of the transpose over its last axis.
  EXPECT_EQ(softmax(x, 0).toVector<float>(), transpose(softmax(transpose(x), -1)).toVector<float>());
}

TEST(Reductions, CumulativeSumsAndProducts) {
  Array a(std::vector<int>{1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(cumsum(a, 1).toVector<int>(), (std::vector<int>{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(cumsum(a, 0).toVector<int>(), (std::vector<int>{1, 2, 3, 5, 7, 9}));
  // The reverse flag adds from the right: 3, then 3 + 2 = 5, then 5 + 1 = 6, with each sum stored
  // at its own position.
  EXPECT_EQ(cumsum(a, 1, true).toVector<int>(), (std::vector<int>{6, 5, 3, 15, 11, 6}));
  // With the last flag false, each position holds the sum of the elements before it, so every row
  // starts at 0 and its final element is left out.
  EXPECT_EQ(cumsum(a, 1, false, false).toVector<int>(), (std::vector<int>{0, 1, 3, 0, 4, 9}));
  EXPECT_EQ(cumprod(a, 1).toVector<int>(), (std::vector<int>{1, 2, 6, 4, 20, 120}));
  EXPECT_EQ(cummax(Array(std::vector<float>{1, 3, 2}, {3}), 0).toVector<float>(), (std::vector<float>{1, 3, 3}));
  // These decimals are not exact in binary, so the total is compared within a tolerance.
  Array f = cumsum(Array(std::vector<float>{0.1f, 0.2f, 0.7f}, {3}), 0);
  EXPECT_NEAR(f.toVector<float>()[2], 1.0f, 1e-6);
}

}  // namespace
