// The group-limited router against a double-precision reference written from
// the routing rule, over a table of routings (one group, every group kept,
// biases that let a dropped group win, a single expert, each family's
// epsilon and weight source, softmax scores, groups scored by their best
// expert), and the routings it refuses.
#include <LMCommon/layers/GroupLimitedRouter.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using LMCommon::GroupLimitedRouting;
using LMCommon::RouterScores;
using LMCommon::RouterWeightSource;

// One token's routing values in double precision: the group-masked choice
// values, the values the weights come from, and which groups were dropped.
struct Route {
  std::vector<double> choice;
  std::vector<double> source;
  std::vector<bool> droppedGroup;
};

Route reference(const std::vector<double>& logits, const std::vector<double>& bias, const GroupLimitedRouting& r) {
  const std::size_t E = logits.size();
  std::vector<double> scores(E);
  if (r.scores == RouterScores::sigmoid) {
    for (std::size_t e = 0; e < E; ++e) scores[e] = 1.0 / (1.0 + std::exp(-logits[e]));
  } else {
    double total = 0;
    for (std::size_t e = 0; e < E; ++e) total += std::exp(logits[e]);
    for (std::size_t e = 0; e < E; ++e) scores[e] = std::exp(logits[e]) / total;
  }
  Route route;
  route.choice.resize(E);
  for (std::size_t e = 0; e < E; ++e) route.choice[e] = scores[e] + (bias.empty() ? 0.0 : bias[e]);
  route.droppedGroup.assign(static_cast<std::size_t>(r.groups), false);
  if (r.groups > 1) {
    const std::size_t size = E / static_cast<std::size_t>(r.groups);
    std::vector<std::pair<double, std::size_t>> ranked;
    for (std::size_t g = 0; g < static_cast<std::size_t>(r.groups); ++g) {
      std::vector<double> members(route.choice.begin() + g * size, route.choice.begin() + (g + 1) * size);
      std::sort(members.rbegin(), members.rend());
      ranked.push_back({r.groupScore == LMCommon::RouterGroupScore::largest ? members[0] : members[0] + members[1], g});
    }
    std::sort(ranked.begin(), ranked.end());
    for (std::int64_t n = 0; n < r.groups - r.keptGroups; ++n) {
      route.droppedGroup[ranked[n].second] = true;
      for (std::size_t e = 0; e < size; ++e) route.choice[ranked[n].second * size + e] = 0.0;
    }
  }
  route.source = r.weights == RouterWeightSource::scores ? scores : route.choice;
  return route;
}

struct RouterCase {
  const char* name;
  GroupLimitedRouting routing;
  // Added to every bias: a large negative shift makes the kept experts'
  // choice values negative, so a dropped group's zeros outrank them.
  double biasShift = 0.0;
  // A dropped group must supply a chosen expert for some token.
  bool droppedGroupWins = false;
};

GroupLimitedRouting routing(RouterScores scores, int groups, int kept, int k, RouterWeightSource source,
                            bool renormalize, float epsilon, float scale, bool single = false) {
  GroupLimitedRouting r;
  r.scores = scores;
  r.experts = 16;
  r.topK = k;
  r.groups = groups;
  r.keptGroups = kept;
  r.weights = source;
  r.renormalize = renormalize;
  r.renormalizeSingle = single;
  r.epsilon = epsilon;
  r.scale = scale;
  return r;
}

const RouterCase routerCases[] = {
    // AfMoE with one group, and its softmax scores.
    {"single_group", routing(RouterScores::sigmoid, 1, 1, 4, RouterWeightSource::scores, true, 0.0f, 2.826f)},
    {"softmax_scores", routing(RouterScores::softmax, 4, 2, 4, RouterWeightSource::scores, true, 0.0f, 1.0f)},
    // GLM4 MoE: unbiased weights, no epsilon, scaled.
    {"glm4_groups", routing(RouterScores::sigmoid, 4, 2, 4, RouterWeightSource::scores, true, 0.0f, 2.5f)},
    {"every_group_kept", routing(RouterScores::sigmoid, 4, 4, 4, RouterWeightSource::scores, true, 0.0f, 1.0f)},
    {"dropped_group_wins", routing(RouterScores::sigmoid, 4, 1, 3, RouterWeightSource::scores, true, 0.0f, 1.0f), -0.6,
     true},
    // k = 1: only scaled, never renormalised.
    {"single_expert", routing(RouterScores::sigmoid, 4, 2, 1, RouterWeightSource::scores, true, 0.0f, 3.0f)},
    // BailingMoe: the biased, group-masked choice values, epsilon 1e-20.
    {"bailing_choice_weights", routing(RouterScores::sigmoid, 4, 2, 4, RouterWeightSource::choice, true, 1e-20f, 2.0f)},
    // MiMoV2Flash: unbiased weights, epsilon 1e-20; not renormalised when off.
    {"mimo_epsilon", routing(RouterScores::sigmoid, 2, 1, 4, RouterWeightSource::scores, true, 1e-20f, 1.5f)},
    {"no_renormalisation", routing(RouterScores::sigmoid, 2, 1, 4, RouterWeightSource::scores, false, 0.0f, 1.5f)},
    // MiniMax: one group, a single expert renormalised to weight 1.
    {"minimax_single", routing(RouterScores::sigmoid, 1, 1, 1, RouterWeightSource::scores, true, 1e-20f, 1.0f, true)},
    // DeepseekV2: softmax, each group scored by its best expert, the masked
    // probabilities scaled, never renormalised (biases kept positive, as
    // that family has none).
    {"best_expert_groups", [] {
       GroupLimitedRouting r = routing(RouterScores::softmax, 4, 2, 4, RouterWeightSource::choice, false, 0.0f, 1.5f);
       r.groupScore = LMCommon::RouterGroupScore::largest;
       return r;
     }(),
     0.5},
};

class GroupLimitedRouter : public testing::TestWithParam<RouterCase> {};

std::string caseName(const testing::TestParamInfo<RouterCase>& info) { return info.param.name; }

}  // namespace

TEST_P(GroupLimitedRouter, EqualsTheDoublePrecisionRule) {
  const RouterCase& c = GetParam();
  const GroupLimitedRouting& r = c.routing;
  const int T = 24, E = static_cast<int>(r.experts);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> logit(-3.0f, 3.0f), biasDraw(-0.3f, 0.3f);
  std::vector<float> logits(static_cast<std::size_t>(T * E)), bias(static_cast<std::size_t>(E));
  for (float& v : logits) v = logit(gen);
  for (float& v : bias) v = biasDraw(gen) + static_cast<float>(c.biasShift);

  const auto [indices, weights] =
      LMCommon::routeGroupLimited(arrays::Array(logits, {1, T, E}), arrays::Array(bias, {E}), r);
  ASSERT_EQ(indices.shape(), (arrays::Shape{1, T, r.topK}));
  ASSERT_EQ(weights.dtype(), arrays::Dtype::Float32);
  const auto ids = arrays::astype(indices, arrays::Dtype::Int32).toVector<std::int32_t>();
  const auto values = weights.toVector<float>();

  bool droppedGroupChosen = false;
  for (int t = 0; t < T; ++t) {
    const std::vector<double> row(logits.begin() + t * E, logits.begin() + (t + 1) * E);
    const Route expected = reference(row, std::vector<double>(bias.begin(), bias.end()), r);
    // The chosen experts are k distinct ones whose choice values are at
    // least every other expert's (experts of dropped groups tie at 0.0, so
    // which of them is taken is open).
    std::vector<int> chosen(ids.begin() + t * r.topK, ids.begin() + (t + 1) * r.topK);
    std::vector<bool> taken(static_cast<std::size_t>(E), false);
    for (int e : chosen) {
      ASSERT_FALSE(taken[e]) << "token " << t << " expert " << e << " twice";
      taken[e] = true;
    }
    double lowestTaken = 1e300, highestLeft = -1e300;
    for (int e = 0; e < E; ++e) {
      if (taken[e])
        lowestTaken = std::min(lowestTaken, expected.choice[e]);
      else
        highestLeft = std::max(highestLeft, expected.choice[e]);
    }
    EXPECT_GE(lowestTaken, highestLeft - 1e-6) << "token " << t;
    double total = r.epsilon;
    for (int e : chosen) total += expected.source[e];
    const bool renormalized = r.renormalize && (r.topK > 1 || r.renormalizeSingle);
    for (std::int64_t n = 0; n < r.topK; ++n) {
      const int e = chosen[n];
      const double want = (renormalized ? expected.source[e] / total : expected.source[e]) * r.scale;
      EXPECT_NEAR(values[t * r.topK + n], want, 1e-5 * std::max(1.0, std::abs(want)))
          << "token " << t << " expert " << e;
      if (r.groups > 1 && expected.droppedGroup[e / (E / r.groups)]) droppedGroupChosen = true;
    }
  }
  EXPECT_EQ(droppedGroupChosen, c.droppedGroupWins);
}

INSTANTIATE_TEST_SUITE_P(Routings, GroupLimitedRouter, testing::ValuesIn(routerCases), caseName);

TEST(GroupLimitedRouterRefusals, EachImpossibleRoutingIsRefusedNamingItsKey) {
  struct Case {
    std::int64_t experts, k, groups, kept;
    const char* expected;
  };
  const Case cases[] = {
      {12, 2, 5, 2, "n_routed_experts (12) must be divisible by n_group (5)"},
      {8, 2, 2, 3, "topk_group must lie between 1 and n_group (2), got 3"},
      {8, 9, 1, 1, "num_experts_per_tok must lie between 1 and n_routed_experts (8), got 9"},
      {8, 0, 1, 1, "num_experts_per_tok must lie between 1 and n_routed_experts (8), got 0"},
      {8, 1, 8, 4, "n_group (8) leaves fewer than two experts per group"},
      {0, 1, 1, 1, "n_routed_experts must be at least 1, got 0"},
      {8, 2, 0, 1, "n_group must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    GroupLimitedRouting r;
    r.experts = c.experts, r.topK = c.k, r.groups = c.groups, r.keptGroups = c.kept;
    try {
      LMCommon::validateGroupLimitedRouting(r, "TestConfiguration");
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const LMCommon::ModelFactoryError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("TestConfiguration: ") + c.expected), std::string::npos)
          << e.what();
    }
  }
  GroupLimitedRouting one;
  one.experts = 1, one.topK = 1;
  EXPECT_NO_THROW(LMCommon::validateGroupLimitedRouting(one, "TestConfiguration"));
}
