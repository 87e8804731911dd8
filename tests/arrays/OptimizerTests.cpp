/*
 * Checks each optimizer against its update rule written out in double for one element at a time. A
 * table pairs a factory with such a rule, and a shared test runs both side by side for two steps,
 * comparing parameters, step count and stored state. A second test makes sure that a refused
 * update leaves the parameters, step count and state as they were.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

using namespace arrays;

namespace {

struct OptimizerCase {
  std::string name;
  std::function<std::unique_ptr<optim::Optimizer>()> make;
  // The hand computation of one element: p and its state after a step with
  // gradient g at step t (1-based).
  std::function<double(double p, double g, int t, double& s1, double& s2)> step;
  // The order matters: the first name is compared with s1 and the second with s2. An empty list
  // means that the optimizer must keep no state.
  std::vector<std::string> stateNames;
};

std::vector<OptimizerCase> optimizerCases() {
  const double lr = 0.1;
  return {
      {"SGD",
       [] { return std::make_unique<optim::SGD>(0.1f); },
       [=](double p, double g, int, double&, double&) { return p - lr * g; },
       {}},
      {"SGD with momentum and weight decay",
       [] { return std::make_unique<optim::SGD>(0.1f, 0.9f, 0.01f); },
       [=](double p, double g, int, double& v, double&) {
         // The decay joins the gradient before the momentum. For p = 1 and g = 0.5 the first step
         // gives v = 0.51 and p = 1 - 0.051 = 0.949.
         v = 0.9 * v + (g + 0.01 * p);
         return p - lr * v;
       },
       {"v"}},
      {"Adam",
       [] { return std::make_unique<optim::Adam>(0.1f, 0.9f, 0.99f, 1e-8f); },
       [=](double p, double g, int t, double& m, double& v) {
         m = 0.9 * m + 0.1 * g;
         v = 0.99 * v + 0.01 * g * g;
         // Dividing by 1 - 0.9^t and 1 - 0.99^t undoes the pull of the zero start. At t = 1 the
         // quotient is g / |g|, so p = 1 with g = 0.5 moves by nearly the full rate, to 0.9.
         return p - lr * (m / (1 - std::pow(0.9, t))) / (std::sqrt(v / (1 - std::pow(0.99, t))) + 1e-8);
       },
       {"m", "v"}},
      {"AdamW",
       [] { return std::make_unique<optim::AdamW>(0.1f, 0.9f, 0.99f, 1e-8f, 0.5f); },
       [=](double p, double g, int t, double& m, double& v) {
         // The decay shrinks p directly and stays out of m and v: 1 becomes 0.95 first, and the
         // first step then takes it to about 0.85.
         p *= 1 - lr * 0.5;
         m = 0.9 * m + 0.1 * g;
         v = 0.99 * v + 0.01 * g * g;
         return p - lr * (m / (1 - std::pow(0.9, t))) / (std::sqrt(v / (1 - std::pow(0.99, t))) + 1e-8);
       },
       {"m", "v"}},
  };
}

TEST(Optimizers, OneAndTwoStepsEqualTheHandComputationWithTheirState) {
  for (const OptimizerCase& c : optimizerCases()) {
    SCOPED_TRACE(c.name);
    nn::Module model;
    model.setParameter("w", Array({1.0f, -2.0f}, {2}));
    model.setParameter("frozen", Array({5.0f}, {1}));
    auto optimizer = c.make();
    // s1 and s2 begin at zero, as the optimizer's own state must for the first step to agree.
    std::vector<double> p{1.0, -2.0}, s1(2, 0.0), s2(2, 0.0);
    // The second gradient changes sign in both elements, so a lost or stale average from step one
    // would show in step two.
    const std::vector<std::vector<float>> gradients{{0.5f, -1.0f}, {-0.25f, 2.0f}};
    for (int t = 1; t <= 2; ++t) {
      optimizer->update(model, {{"w", Array(gradients[t - 1], {2})}});
      for (int i = 0; i < 2; ++i) p[i] = c.step(p[i], gradients[t - 1][i], t, s1[i], s2[i]);
      const std::vector<float> got = model.parameter("w").toVector<float>();
      for (int i = 0; i < 2; ++i) EXPECT_NEAR(got[i], p[i], 1e-5) << "step " << t << " element " << i;
      EXPECT_EQ(optimizer->step(), t);
      ASSERT_EQ(optimizer->state().size(), c.stateNames.size());
      for (std::size_t k = 0; k < c.stateNames.size(); ++k) {
        // State is stored under the parameter's path plus the state's name, for example "w.m".
        const std::vector<float> state = optimizer->state().at("w." + c.stateNames[k]).toVector<float>();
        const std::vector<double>& expected = k == 0 ? s1 : s2;
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(state[i], expected[i], 1e-6);
      }
    }
    // Parameters without a gradient are left alone.
    EXPECT_EQ(model.parameter("frozen").item<float>(), 5.0f);
  }
}

TEST(Optimizers, AGradientForAMissingOrMisshapenParameterChangesNothing) {
  nn::Module model;
  model.setParameter("w", Array({1.0f, 2.0f}, {2}));
  optim::Adam adam(0.1f);
  EXPECT_THROW(adam.update(model, {{"w", Array({1.0f}, {1})}}), ArrayError);
  // The gradient for w is valid here. It must still not be applied, so the whole set has to be
  // checked before the first write.
  EXPECT_THROW(adam.update(model, {{"w", Array({1.0f, 1.0f}, {2})}, {"missing", Array({1.0f}, {1})}}), ArrayError);
  // The count must stay at zero, because a refused update that advanced it would skew the bias
  // correction of the next one.
  EXPECT_EQ(adam.step(), 0);
  EXPECT_TRUE(adam.state().empty());
  EXPECT_EQ(model.parameter("w").toVector<float>(), (std::vector<float>{1.0f, 2.0f}));
}

}  // namespace
