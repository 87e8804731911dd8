/*
 * Tests random draws for repeatability and for the shape of their distributions. Draws take an
 * explicit key, or come from the state that a ScopedRandomState puts in place for its scope.
 * Sample means are compared within limits several standard errors wide, and the fixed seeds make
 * each run repeat the same draws.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace arrays;

namespace {

TEST(Random, SameSeedGivesSameDrawsAndSplitsDiffer) {
  Array k = random::key(42);
  EXPECT_EQ(random::uniform({16}, float32, k).toVector<float>(), random::uniform({16}, float32, k).toVector<float>());
  Array ks = random::split(k, 2);
  // Slicing keeps the split axis, giving shape {1, 2}, so the reshape is needed to get a single
  // key of two words.
  Array a = random::uniform({16}, float32, sliceAxis(ks, 0, 0, 1).reshape({2}));
  Array b = random::uniform({16}, float32, sliceAxis(ks, 0, 1, 2).reshape({2}));
  EXPECT_NE(a.toVector<float>(), b.toVector<float>());
  EXPECT_NE(random::uniform({16}, float32, random::key(43)).toVector<float>(),
            random::uniform({16}, float32, k).toVector<float>());
  // States with one seed give one sequence, draw after draw.
  auto s1 = std::make_shared<random::RandomState>(7), s2 = std::make_shared<random::RandomState>(7);
  std::vector<float> first, second;
  {
    random::ScopedRandomState use(s1);
    first = random::normal({8}).toVector<float>();
    auto again = random::normal({8}).toVector<float>();
    // Draws without a key must advance the state; otherwise the same numbers would come back.
    EXPECT_NE(first, again);
  }
  {
    random::ScopedRandomState use(s2);
    second = random::normal({8}).toVector<float>();
  }
  EXPECT_EQ(first, second);
  // Three words do not make a key, even with the right dtype.
  EXPECT_THROW(random::uniform({2}, float32, ones({3}, uint32)), ArrayError);
}

TEST(Random, DistributionsHaveTheExpectedMoments) {
  Array k = random::key(1);
  // Separate keys keep the uniform and normal samples from sharing their random bits.
  auto [k1, k2] = random::split2(k);
  std::vector<float> u = random::uniform(-2.0f, 3.0f, {20000}, float32, k1).toVector<float>();
  double mu = 0;
  for (float x : u) {
    ASSERT_GE(x, -2.0f);
    ASSERT_LT(x, 3.0f);
    mu += x / u.size();
  }
  // The middle of -2 to 3 is 0.5. The spread of a mean over 20000 such draws is about 0.01, so
  // 0.05 leaves room for chance.
  EXPECT_NEAR(mu, 0.5, 0.05);
  std::vector<float> n = random::normal({20000}, float32, 1.0f, 2.0f, k2).toVector<float>();
  double m = 0, v = 0;
  for (float x : n) m += x / n.size();
  // Needs the finished mean, hence a second pass over the sample.
  for (float x : n) v += (x - m) * (x - m) / n.size();
  EXPECT_NEAR(m, 1.0, 0.05);
  EXPECT_NEAR(std::sqrt(v), 2.0, 0.05);
  Array bern = random::bernoulli(Array(0.25f), {20000}, k);
  EXPECT_NEAR(sum(bern).item<double>() / 20000, 0.25, 0.02);
}

TEST(Random, CategoricalFollowsSoftmaxOfTheLogits) {
  // Softmax undoes the logarithm, so the draws should follow these four numbers. The log of 0 is
  // minus infinity, which gives the last class no chance at all.
  Array logits = log(Array(std::vector<float>{0.1f, 0.6f, 0.3f, 0.0f}, {1, 4}));
  std::vector<int> counts(4, 0);
  random::ScopedRandomState use(std::make_shared<random::RandomState>(3));
  for (int i = 0; i < 4000; ++i) counts[random::categorical(logits).item<int>()]++;
  // Over 4000 draws these shares vary by less than 0.01 (one standard deviation), so 0.03 is a
  // loose limit.
  EXPECT_NEAR(counts[0] / 4000.0, 0.1, 0.03);
  EXPECT_NEAR(counts[1] / 4000.0, 0.6, 0.03);
  EXPECT_NEAR(counts[2] / 4000.0, 0.3, 0.03);
  EXPECT_EQ(counts[3], 0);  // probability 0 is never drawn
  // One class is drawn for each row, and the class axis disappears.
  EXPECT_EQ(random::categorical(zeros({3, 5})).shape(), (Shape{3}));
}

}  // namespace
