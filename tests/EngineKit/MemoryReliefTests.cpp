/*
 * Checks which models are picked for unloading at each memory pressure level and what the user is
 * then told. idle and busy build the candidates, and plan passes them on with the default minimum
 * idle time. The result is an ordered list, so the comparisons check the order of unloading as
 * well as the choice.
 */
#include <EngineKit/MemoryRelief.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace EngineKit {
namespace {

using namespace std::chrono_literals;
using MemoryRelief::Candidate;
using OrvaneCore::OrvaneModelID;
using L = MemoryPressureLevel;
using Ids = std::vector<OrvaneModelID>;

Candidate idle(const char* id, conc::Duration idleFor, bool pinned = false) { return {id, idleFor, pinned}; }
// A missing idle time marks a model as in use; it is not the same as being idle for zero seconds.
Candidate busy(const char* id, bool pinned = false) { return {id, std::nullopt, pinned}; }

Ids plan(L level, const std::vector<Candidate>& candidates, std::unordered_set<OrvaneModelID> keeping = {}) {
  return MemoryRelief::modelsToUnload(level, candidates, keeping, MemoryRelief::minimumIdle);
}

TEST(MemoryRelief, NormalPressureUnloadsNothing) {
  EXPECT_EQ(MemoryRelief::minimumIdle, 30s);
  EXPECT_TRUE(plan(L::normal, {idle("a", 1h), idle("b", 10min, true)}).empty());
}

// The minimum idle time is inclusive: 30s qualifies and 29s does not. With a minimum of 5min,
// "old" still qualifies at exactly that age and "thirty" drops out.
TEST(MemoryRelief, WarningSparesPinnedAndRecentlyUsedModels) {
  const std::vector<Candidate> models = {idle("pinned", 1h, true), idle("recent", 29s), idle("thirty", 30s),
                                         busy("busy"), idle("old", 5min)};
  EXPECT_EQ(plan(L::warning, models), (Ids{"old", "thirty"}));
  EXPECT_EQ(MemoryRelief::modelsToUnload(L::warning, models, {}, 5min), Ids{"old"});
}

// At critical level neither pinning nor a short idle time protects a model, so those idle for 2s
// and 1s both go. Being busy or listed in keeping still does.
TEST(MemoryRelief, CriticalTakesEveryIdleModelButNeverBusyOrKeptOnes) {
  const std::vector<Candidate> models = {idle("pinned", 1s, true), busy("busy", true), idle("kept", 1h),
                                         idle("recent", 2s)};
  EXPECT_EQ(plan(L::critical, models, {"kept"}), (Ids{"recent", "pinned"}));
  EXPECT_EQ(plan(L::warning, {idle("kept", 1h)}, {"kept"}), Ids{});
}

// "a" and "c" tie at 90min, so the identifier decides between them.
TEST(MemoryRelief, OrdersLongestIdleFirstThenById) {
  EXPECT_EQ(plan(L::warning, {idle("b", 10min), idle("c", 90min), idle("a", 90min)}), (Ids{"a", "c", "b"}));
}

TEST(MemoryRelief, CandidatesCompareAndHashOverAllFields) {
  std::hash<Candidate> h;
  EXPECT_EQ(idle("a", 5s), idle("a", 5s));
  EXPECT_EQ(h(idle("a", 5s)), h(idle("a", 5s)));
  EXPECT_NE(idle("a", 5s), idle("a", 5s, true));
  EXPECT_NE(idle("a", 5s), busy("a"));
  EXPECT_NE(idle("a", 5s), idle("a", 6s));
}

// One or two models are named, while four are only counted. The last argument does not show in the
// text once something was unloaded.
TEST(MemoryRelief, NoticeNamesWhatWasUnloaded) {
  using S = std::optional<std::string>;
  EXPECT_EQ(MemoryRelief::notice(L::warning, {"Gemma"}, 0),
            S("Your computer was running low on memory, so Orvane unloaded Gemma. It loads again when needed."));
  EXPECT_EQ(MemoryRelief::notice(L::critical, {"A", "B"}, 1),
            S("Your computer was running low on memory, so Orvane unloaded A and B. They load again when needed."));
  EXPECT_EQ(MemoryRelief::notice(L::warning, {"A", "B", "C", "D"}, 0),
            S("Your computer was running low on memory, so Orvane unloaded 4 models. They load again when needed."));
}

// With nothing unloaded, a message needs both the critical level and a last argument above zero.
TEST(MemoryRelief, NoticeWhenNothingCouldBeUnloaded) {
  EXPECT_EQ(MemoryRelief::notice(L::warning, {}, 3), std::nullopt);
  EXPECT_EQ(MemoryRelief::notice(L::critical, {}, 0), std::nullopt);
  EXPECT_EQ(MemoryRelief::notice(L::critical, {}, 2),
            std::optional<std::string>("Your computer is very low on memory, so replies will be slow. Close other "
                                       "apps, or switch to a smaller model or a shorter context."));
}

}  // namespace
}  // namespace EngineKit
