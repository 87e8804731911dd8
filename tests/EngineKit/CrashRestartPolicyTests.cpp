/*
 * Checks the rule that decides whether a crashed model is started again: a limited number of
 * restarts per model within a sliding time window. Calls pass their own instants, so the tests
 * move through time without waiting, and they must be read in order because earlier calls fill the
 * policy's history.
 */
#include "EngineKit/CrashRestartPolicy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace EngineKit;
using std::chrono::seconds;
using testing::ElementsAre;

namespace {
conc::Instant at(int s) { return conc::Instant(seconds(1000 + s)); }
}  // namespace

TEST(CrashRestartPolicy, RestartsAtMostTwoCrashesInTheWindow) {
  CrashRestartPolicy policy(2, seconds(600));
  EXPECT_TRUE(policy.shouldRestart("m", EngineStopReason::crashed, at(0)));
  EXPECT_TRUE(policy.shouldRestart("m", EngineStopReason::crashed, at(100)));
  EXPECT_FALSE(policy.shouldRestart("m", EngineStopReason::crashed, at(200)));
  // The crash at 200 s was refused and is not recorded, so refused attempts do not use up the
  // window or lengthen the wait.
  EXPECT_THAT(policy.history.at("m"), ElementsAre(at(0), at(100)));
  // The 0 s crash is exactly one window old and no longer counts.
  EXPECT_TRUE(policy.shouldRestart("m", EngineStopReason::crashed, at(600)));
  EXPECT_THAT(policy.history.at("m"), ElementsAre(at(100), at(600)));
  // Another model has its own count.
  EXPECT_TRUE(policy.shouldRestart("other", EngineStopReason::crashed, at(601)));
}

TEST(CrashRestartPolicy, OtherStopsAreNeitherRestartedNorCounted) {
  CrashRestartPolicy policy(2, seconds(600));
  EXPECT_FALSE(policy.shouldRestart("m", EngineStopReason::other, at(0)));
  // A stop that is not a crash does not even create an entry for the model.
  EXPECT_TRUE(policy.history.empty());
  policy.shouldRestart("m", EngineStopReason::crashed, at(1));
  auto before = policy.history;
  EXPECT_FALSE(policy.shouldRestart("m", EngineStopReason::other, at(2)));
  EXPECT_EQ(policy.history, before);
}

TEST(CrashRestartPolicy, ZeroRestartsAndReset) {
  CrashRestartPolicy never(0, seconds(600));
  EXPECT_FALSE(never.shouldRestart("m", EngineStopReason::crashed, at(0)));
  // With no restarts allowed the model still gets an entry, but an empty one, since the refused
  // crash is not stored.
  ASSERT_TRUE(never.history.contains("m"));
  EXPECT_TRUE(never.history.at("m").empty());

  CrashRestartPolicy once(1, seconds(600));
  EXPECT_TRUE(once.shouldRestart("m", EngineStopReason::crashed, at(0)));
  EXPECT_FALSE(once.shouldRestart("m", EngineStopReason::crashed, at(1)));
  once.reset("m");
  // Resetting a name without history must do no harm. After the reset, the crash at 2 s is allowed
  // although the one at 0 s still lies inside the window.
  once.reset("never-crashed");
  EXPECT_TRUE(once.shouldRestart("m", EngineStopReason::crashed, at(2)));
}
