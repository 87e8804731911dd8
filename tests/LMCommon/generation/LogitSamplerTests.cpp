/*
 * Checks which sampler a set of parameters selects, which tokens the filters let through, and that
 * the draws follow the expected distribution. Inputs are built as logarithms of chosen
 * probabilities, so that expected results can be worked out by hand. Filtering runs on
 * log-probabilities before the temperature is applied, in the order top-p, min-p, top-k, and the
 * surviving values are then tempered and drawn from. A seeded sampler carries a random state that
 * moves on with each draw, so the order of the draws matters in the seed tests.
 */
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/LogitSampler.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;

namespace {
// Logits of a [1, V] row whose softmax is `probs`.
Array logitsOf(const std::vector<float>& probs, int rows = 1) {
  // The softmax of log(p) is p again when the probabilities sum to 1. Repeating the row gives a
  // batch in which each row yields its own draw, so many samples come from one call.
  std::vector<float> values;
  for (int r = 0; r < rows; ++r)
    for (float p : probs) values.push_back(std::log(p));
  return Array(values, {rows, static_cast<std::int64_t>(probs.size())});
}

std::vector<bool> kept(const TopPSampler& sampler, const std::vector<float>& probs) {
  std::vector<bool> out;
  // A removed token is marked by a value that is not finite. Positions do not move, so entry i
  // still speaks about token i.
  for (float v : sampler.filter(logitsOf(probs)).toVector<float>()) out.push_back(std::isfinite(v));
  return out;
}

std::vector<std::int64_t> draws(const LogitSampler& sampler, const Array& logits) {
  // The cast gives the tests one integer type to compare, whatever type the sampler returns.
  Array tokens = sampler.sample(logits).astype(Dtype::Int64);
  return tokens.toVector<std::int64_t>();
}

GenerateParameters params(float temperature, float topP, std::int64_t topK, float minP,
                          std::optional<std::uint64_t> seed = std::nullopt) {
  GenerateParameters p;
  p.temperature = temperature;
  p.topP = topP;
  p.topK = topK;
  p.minP = minP;
  p.seed = seed;
  return p;
}
}  // namespace

TEST(GenerateParameters, DefaultRecord) {
  GenerateParameters p;
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  EXPECT_EQ(p.kvGroupSize, 64);
  // These fields are optional, so this checks that they are unset and not merely zero.
  EXPECT_FALSE(p.seed || p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty);
  EXPECT_EQ(p.processor(), nullptr);
}

TEST(GenerateParameters, SamplerChoice) {
  struct Case {
    GenerateParameters p;
    const char* kind;
    bool hasTopP, hasTopK, hasMinP;
  };
  // Temperature 0 selects argmax and overrides the filters and the seed. A top-p of 0, 1 or above
  // is inactive, as are top-k and min-p at or below 0. One active filter is enough to select the
  // filtering sampler.
  const Case cases[] = {
      {params(0.0f, 0.9f, 40, 0.1f, 42), "argmax", false, false, false},
      {params(0.7f, 1.0f, 0, 0.0f), "categorical", false, false, false},
      {params(0.7f, 0.0f, 0, 0.0f), "categorical", false, false, false},
      {params(0.7f, 1.5f, -3, -0.2f), "categorical", false, false, false},
      {params(0.7f, 1.0f, 1, 0.0f), "topp", false, true, false},
      {params(0.7f, 0.9f, 0, 0.0f), "topp", true, false, false},
      {params(0.7f, 1.0f, 0, 0.05f), "topp", false, false, true},
      {params(0.7f, 0.9f, 5, 0.05f), "topp", true, true, true},
  };
  for (const auto& c : cases) {
    auto sampler = c.p.sampler();
    std::string kind = dynamic_cast<ArgMaxSampler*>(sampler.get())        ? "argmax"
                       : dynamic_cast<CategoricalSampler*>(sampler.get()) ? "categorical"
                       : dynamic_cast<TopPSampler*>(sampler.get())        ? "topp"
                                                                          : "?";
    EXPECT_EQ(kind, c.kind) << c.p.temperature << " " << c.p.topP << " " << c.p.topK;
    // Inactive filters are stored as unset, so the sampler can skip them without testing their
    // ranges again.
    if (auto* t = dynamic_cast<TopPSampler*>(sampler.get())) {
      EXPECT_EQ(t->topP.has_value(), c.hasTopP);
      EXPECT_EQ(t->topK.has_value(), c.hasTopK);
      EXPECT_EQ(t->minP.has_value(), c.hasMinP);
    }
  }
}

TEST(LogitSampler, GreedyIsArgmaxPerRowAndKeepsTheDtype) {
  Array logits(std::vector<float>{0.1f, 2.0f, -1.0f, 1.9f, 5.0f, 3.0f, -2.0f, 4.9f}, {2, 4});
  EXPECT_EQ(draws(ArgMaxSampler(), logits), (std::vector<std::int64_t>{1, 0}));
  // BFloat16 has only 8 significant bits, but 2.0 against 1.9 and 5.0 against 4.9 stay distinct,
  // so the winners are the same.
  EXPECT_EQ(draws(ArgMaxSampler(), logits.astype(Dtype::BFloat16)), (std::vector<std::int64_t>{1, 0}));
}

TEST(LogitSampler, TopKOneAlwaysDrawsTheArgmax) {
  auto sampler = params(0.7f, 1.0f, 1, 0.0f, 7).sampler();
  // Unfiltered, token 1 would have a 0.3 chance in each row, so 200 matching rows can't be luck.
  auto tokens = draws(*sampler, logitsOf({0.2f, 0.3f, 0.25f, 0.25f}, 200));
  for (auto t : tokens) ASSERT_EQ(t, 1);
}

TEST(LogitSampler, FiltersKeepTheRightTokens) {
  const std::vector<float> dist{0.6f, 0.3f, 0.1f};
  struct Case {
    float topP;
    std::int64_t topK;
    float minP;
    std::vector<bool> expected;
  };
  // With top-p 0.5 the first token already covers the threshold alone. At 0.65 its 0.6 falls
  // short, so the second is kept too. Min-p is relative to the best token: 0.4 * 0.6 = 0.24 keeps
  // 0.3 and removes 0.1.
  const Case cases[] = {
      {0.5f, 0, 0.0f, {true, false, false}},
      {0.65f, 0, 0.0f, {true, true, false}},  // the token crossing the threshold survives
      {1.0f, 0, 0.4f, {true, true, false}},   // probability >= 0.24
      {1.0f, 2, 0.0f, {true, true, false}},
      {1.0f, 3, 0.0f, {true, true, true}},  // k at the vocabulary size: unchanged
      {1.0f, 9, 0.0f, {true, true, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kept(TopPSampler(1.0f, c.topP, c.topK, c.minP, 1), dist), c.expected)
        << c.topP << " " << c.topK << " " << c.minP;
}

TEST(LogitSampler, TinyTopPKeepsTheMostLikelyToken) {
  // Many small probabilities, so the rounded running sum never passes 1 - p; the most likely
  // token sits in the middle, not at index 0.
  std::vector<float> probs(1000, 0.9f / 999);
  // This token is about 111 times as likely as any other, yet holds only a tenth of the mass.
  probs[617] = 0.1f;
  // In float32, 1 - p rounds to exactly 1 for 1e-9 and 1e-30, so a plain comparison with the
  // running sum could remove each token. The best one has to survive regardless.
  for (float p : {1e-7f, 1e-9f, 1e-30f}) {
    TopPSampler sampler(1.0f, p, 0, 0.0f, 5);
    auto keep = kept(sampler, probs);
    EXPECT_TRUE(keep[617]) << p;
    EXPECT_EQ(std::count(keep.begin(), keep.end(), true), 1) << p;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(draws(sampler, logitsOf(probs)), std::vector<std::int64_t>{617}) << p;
  }
}

// In the first case min-p alone would cut at 0.5 * 0.5 = 0.25, so it removes 0.2 but leaves 0.3.
// In the second, applying temperature 0.05 first would raise the ratios to the power 20, leaving
// nearly all mass on the first token and top-p with only that one.
TEST(LogitSampler, TopPRunsBeforeMinPOnUntemperedValues) {
  // Run first, top-p 0.7 sees (0.5, 0.3, 0.2) and keeps two tokens; after
  // min-p had removed 0.2 it would keep only one.
  EXPECT_EQ(kept(TopPSampler(1.0f, 0.7f, 0, 0.5f, 1), {0.5f, 0.3f, 0.2f}), (std::vector<bool>{true, true, false}));
  // A sharp temperature does not change what the filters keep.
  EXPECT_EQ(kept(TopPSampler(0.05f, 0.65f, 0, 0.0f, 1), {0.6f, 0.3f, 0.1f}), (std::vector<bool>{true, true, false}));
  // The filtered values are untempered log-probabilities.
  auto values = TopPSampler(0.05f, 0.65f, 0, 0.0f, 1).filter(logitsOf({0.6f, 0.3f, 0.1f})).toVector<float>();
  // Had the temperature been applied already, this value would be near -10.2 instead of -0.51.
  EXPECT_NEAR(values[0], std::log(0.6f), 1e-5);
  EXPECT_NEAR(values[1], std::log(0.3f), 1e-5);
}

TEST(LogitSampler, FilteringSamplerWorksInFloat32ForBFloat16) {
  TopPSampler sampler(1.0f, 0.9f, 0, 0.0f, 3);
  EXPECT_EQ(sampler.filter(logitsOf({0.5f, 0.5f}).astype(Dtype::BFloat16)).dtype(), Dtype::Float32);
  auto tokens = draws(sampler, logitsOf({0.7f, 0.2f, 0.1f}, 8).astype(Dtype::BFloat16));
  EXPECT_EQ(tokens.size(), 8u);
}

TEST(LogitSampler, SeededSamplersRepeatTheirDraws) {
  Array logits = logitsOf({0.25f, 0.25f, 0.25f, 0.25f}, 64);
  // The first set selects the plain categorical sampler and the second the filtering one, so both
  // kinds are held to the same seed rule.
  for (const auto& p : {params(1.0f, 1.0f, 0, 0.0f, 42), params(1.0f, 0.95f, 3, 0.01f, 42)}) {
    auto a = p.sampler();
    auto b = p.sampler();
    auto first = draws(*a, logits);
    EXPECT_EQ(first, draws(*b, logits));
    // Both samplers have drawn once by now, so this compares the second draws and shows that their
    // states advance in step.
    EXPECT_EQ(draws(*a, logits), draws(*b, logits));
    EXPECT_NE(first, draws(*a, logits));  // the state advances per draw
  }
  auto x = params(1.0f, 1.0f, 0, 0.0f).sampler();
  auto y = params(1.0f, 1.0f, 0, 0.0f).sampler();
  // Without a seed, two samplers must not start from the same state. Agreement in all 64 four-way
  // draws by chance is negligible.
  EXPECT_NE(draws(*x, logits), draws(*y, logits));
}

TEST(LogitSampler, CopiesShareOneRandomStream) {
  CategoricalSampler a(1.0f, 9);
  CategoricalSampler copy = a;
  CategoricalSampler fresh(1.0f, 9);
  Array logits = logitsOf({0.5f, 0.5f}, 64);
  // This draw advances the state that a and copy share. If copying had duplicated the state, copy
  // would repeat these tokens below, as fresh does.
  auto first = draws(a, logits);
  EXPECT_EQ(first, draws(fresh, logits));
  EXPECT_NE(draws(copy, logits), first);
}

// Over many seeded draws the frequencies follow softmax(filtered / T).
TEST(LogitSampler, FrequenciesMatchTheFilteredDistribution) {
  // Sorted from most to least likely, so an index is also a rank. The host computation below
  // relies on this for the tail sum, for dist[0] as the maximum and for the top-k test.
  const std::vector<float> dist{0.30f, 0.22f, 0.16f, 0.12f, 0.09f, 0.06f, 0.03f, 0.02f};
  struct Case {
    float temperature, topP;
    std::int64_t topK;
    float minP;
  };
  const Case cases[] = {
      {1.0f, 1.0f, 0, 0.0f},   // plain categorical
      {0.7f, 0.75f, 0, 0.0f},  // top-p keeps 0.30 .. 0.12
      {1.5f, 1.0f, 0, 0.25f},  // min-p keeps p >= 0.075
      {1.3f, 0.9f, 4, 0.15f},
  };
  const int n = 20000;
  for (const auto& c : cases) {
    GenerateParameters p = params(c.temperature, c.topP, c.topK, c.minP, 1234);
    // Expected distribution computed on the host in double.
    std::vector<double> sorted(dist.begin(), dist.end());
    std::vector<bool> keep(dist.size(), true);
    if (c.topP > 0 && c.topP < 1) {
      double tail = 0;  // mass of less likely tokens (ascending cumulative)
      // Runs from the least likely token upwards; testing before the decrement lets the unsigned
      // index end at 0.
      for (std::size_t i = dist.size(); i-- > 0;) {
        tail += dist[i];
        // For top-p 0.75 the tail must exceed 0.25. It is 0.20 at the token with 0.09 and 0.32 at
        // the one with 0.12, so the latter is the last one kept.
        keep[i] = keep[i] && tail > 1.0 - c.topP;
      }
    }
    for (std::size_t i = 0; i < dist.size(); ++i) {
      if (c.minP > 0) keep[i] = keep[i] && dist[i] >= dist[0] * c.minP;
      if (c.topK > 0) keep[i] = keep[i] && static_cast<std::int64_t>(i) < c.topK;
    }
    // Temperature is applied only to survivors, as p to the power 1 / T, and then normalised.
    // Filtered tokens keep the initial 0, which the loop below uses to recognise them.
    std::vector<double> expected(dist.size(), 0.0);
    double total = 0;
    for (std::size_t i = 0; i < dist.size(); ++i)
      if (keep[i]) total += expected[i] = std::pow(dist[i], 1.0 / c.temperature);
    for (auto& e : expected) e /= total;

    std::vector<int> counts(dist.size(), 0);
    // The batch has n equal rows with one draw each, so the counts add up to n.
    for (auto t : draws(*p.sampler(), logitsOf(dist, n))) counts[static_cast<std::size_t>(t)]++;

    double chi2 = 0;
    int cells = 0;
    for (std::size_t i = 0; i < dist.size(); ++i) {
      // A filtered token must not be drawn even once. Skipping it also keeps the division by its
      // expected count of 0 out of the sum.
      if (expected[i] == 0) {
        EXPECT_EQ(counts[i], 0) << "filtered token " << i << " was drawn";
        continue;
      }
      double e = expected[i] * n;
      chi2 += (counts[i] - e) * (counts[i] - e) / e;
      ++cells;
    }
    // At most 7 degrees of freedom; 40 is far beyond any plausible statistic.
    EXPECT_LT(chi2, 40.0) << "T " << c.temperature << " top-p " << c.topP << " cells " << cells;
  }
}
