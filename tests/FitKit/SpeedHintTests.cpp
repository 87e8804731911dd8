/*
 * Checks the estimate of tokens per second, from the raw figure through its rounding to the
 * displayed text. Small profiles built by the helpers are combined with a bandwidth in GB/s and a
 * number of layers on the CPU. Where no sensible figure exists, an empty optional travels through
 * instead of a zero.
 */
#include <FitKit/SpeedHint.hpp>

#include <gtest/gtest.h>

using namespace FitKit;

namespace {

ModelMemoryProfile profile(std::uint64_t weights, std::int64_t layers) {
  ModelMemoryProfile p;
  p.weightsBytes = weights;
  p.layers = layers;
  p.kvHeads = 8;
  p.headDim = 128;
  return p;
}

ModelMemoryProfile moeProfile() {
  auto p = profile(9'000'000'000, 48);
  p.totalParamsB = 30.5;
  p.moeActiveParamsB = 3.3;
  return p;
}

}  // namespace

TEST(SpeedHint, WorkedExamples) {
  struct Case {
    ModelMemoryProfile profile;
    std::int64_t cpuLayers;
    double tokensPerSecond;
    std::int64_t rounded;
  };
  // First case traced: 4.92 GB read at 0.85 × 100 GB/s takes about 57.9 ms, and the cases without
  // CPU layers fit a further 0.06 ms per layer. 32 layers add 1.9 ms, so 59.8 ms per token gives
  // 16.72, rounded to 15.
  const Case cases[] = {
      {profile(4'920'000'000, 32), 0, 16.72, 15},
      {profile(40'000'000'000, 80), 0, 2.10, 2},
      {profile(120'000'000'000, 94), 0, 0.71, 1},
      {moeProfile(), 0, 69.75, 70},
      {moeProfile(), 24, 44.98, 45},
  };
  for (const auto& c : cases) {
    auto tps = SpeedHint::tokensPerSecond(c.profile, 100, c.cpuLayers);
    ASSERT_TRUE(tps);
    // The tolerance is half of the last digit given in the table.
    EXPECT_NEAR(*tps, c.tokensPerSecond, 0.005) << c.profile.weightsBytes;
    EXPECT_EQ(SpeedHint::estimate(c.profile, 100.0, c.cpuLayers), c.rounded);
  }
  EXPECT_EQ(SpeedHint::text(SpeedHint::estimate(profile(4'920'000'000, 32), 100.0, 0)), "about 15 tok/s");
}

TEST(SpeedHint, DenseWhenAllParametersAreActive) {
  auto p = moeProfile();
  p.moeActiveParamsB = 30.5;
  auto asDense = profile(9'000'000'000, 48);
  // With nothing inactive the 24 CPU layers have no effect, so the result equals that of a dense
  // profile with none.
  EXPECT_EQ(SpeedHint::tokensPerSecond(p, 100, 24), SpeedHint::tokensPerSecond(asDense, 100, 0));
  // Without layers there is no per-layer cost and no CPU share.
  auto flat = moeProfile();
  flat.layers = 0;
  // Only the active share of the weights is read per token: 9 GB × 3.3 / 30.5 ≈ 0.97 GB, or about
  // 87.3 tokens per second.
  const double active = 9e9 * 3.3 / 30.5;
  EXPECT_NEAR(*SpeedHint::tokensPerSecond(flat, 100, 24), 0.85 * 100e9 / active, 1e-9);
}

TEST(SpeedHint, NothingWithoutBandwidthOrWeights) {
  auto p = profile(4'920'000'000, 32);
  EXPECT_EQ(SpeedHint::tokensPerSecond(p, std::nullopt, 0), std::nullopt);
  // Zero or negative bandwidth counts as unknown, so callers get nothing rather than a speed of 0
  // or below.
  EXPECT_EQ(SpeedHint::tokensPerSecond(p, 0.0, 0), std::nullopt);
  EXPECT_EQ(SpeedHint::tokensPerSecond(p, -5.0, 0), std::nullopt);
  EXPECT_EQ(SpeedHint::tokensPerSecond(profile(0, 32), 100, 0), std::nullopt);

  auto noChip = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  EXPECT_EQ(SpeedHint::estimate(p, noChip, 0), std::nullopt);
  EXPECT_EQ(SpeedHint::text(std::nullopt), std::nullopt);
  // A measured figure stands in for the table on machines without a chip family.
  noChip.measuredBandwidthGBps = 100;
  EXPECT_EQ(SpeedHint::estimate(p, noChip, 0), 15);
  auto m2 = HardwareKit::HardwareSnapshot::reference(16, HardwareKit::ChipFamily{2, {}}, 10);
  EXPECT_EQ(SpeedHint::estimate(p, m2, 0), 15);  // the table gives the M2 100 GB/s
}

TEST(SpeedHint, Rounding) {
  // Below 5 the figure goes to the nearest whole number, halves up and at least 1; from 5 on, to
  // the nearest multiple of 5, so 7.4 gives 5 and 7.5 gives 10. The cap for 1e300 matters because
  // converting a double outside the integer's range is undefined in C++.
  const std::pair<double, std::int64_t> cases[] = {
      {0.01, 1}, {0.71, 1}, {1.49, 1}, {2.5, 3},   {4.49, 4},   {4.5, 5},    {4.99, 5},
      {5, 5},    {7.4, 5},  {7.5, 10}, {16.7, 15}, {69.75, 70}, {44.98, 45}, {1e300, 1'000'000'000'000'000},
  };
  for (auto [tps, rounded] : cases) EXPECT_EQ(SpeedHint::rounded(tps), rounded) << tps;
}
