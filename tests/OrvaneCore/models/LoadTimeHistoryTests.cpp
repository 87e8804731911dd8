/*
 * Checks how recorded load durations turn into a whole-second estimate per model, and how they
 * survive in a settings store. record appends to the list kept under a model's key and trims it,
 * estimate takes the rounded median of that list, and save and load carry the whole table. Each
 * store test gets its own temporary directory through the fixture.
 */
#include <OrvaneCore/models/LoadTimeHistory.hpp>

#include <sys/SettingsStore.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace OrvaneCore {
namespace {

// Fills the list directly and so bypasses the checks in record, which lets a case use an empty
// list.
LoadTimeHistory withSamples(const std::vector<double>& samples) {
  LoadTimeHistory h;
  h.seconds["m"] = samples;
  return h;
}

TEST(LoadTimeHistory, EstimateIsTheRoundedMedianAtLeastOne) {
  struct Case {
    std::vector<double> samples;
    std::int64_t estimate;
  };
  // An even count averages the two middle samples, so 1, 2, 3, 4 gives 2.5 and then 3. An odd
  // count takes the middle one after sorting: 30, 5, 9 gives 9.
  const std::vector<Case> cases{
      {{10.4, 12.6}, 12},                                                  // 11.5 rounds away from zero
      {{0.2}, 1},         {{3.5}, 4}, {{30, 5, 9}, 9}, {{1, 2, 3, 4}, 3},  // 2.5
      {{0.1, 0.2}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(withSamples(c.samples).estimate("m"), c.estimate);
  EXPECT_EQ(withSamples({}).estimate("m"), std::nullopt);
  // The median is far beyond the integer range, so the estimate saturates at the maximum.
  EXPECT_EQ(withSamples({1e300}).estimate("m"), std::numeric_limits<std::int64_t>::max());
}

TEST(LoadTimeHistory, RecordKeepsTheFiveMostRecentAndRejectsBadDurations) {
  LoadTimeHistory h;
  EXPECT_EQ(h.estimate("m"), std::nullopt);
  for (double d : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) h.record(d, "m");
  EXPECT_EQ(h.seconds["m"], (std::vector<double>{2, 3, 4, 5, 6}));
  EXPECT_EQ(h.estimate("m"), 4);

  const auto before = h;
  // NaN makes ordered comparisons false, so a test for zero or less would not catch it.
  for (double bad : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    h.record(bad, "m");
    h.record(bad, "other");
  }
  // Comparing with the full copy also proves that a refused duration leaves no empty entry under
  // "other".
  EXPECT_EQ(h, before);
  h.record(1e-9, "tiny");
  EXPECT_EQ(h.estimate("tiny"), 1);

  h.forget("m");
  EXPECT_EQ(h.estimate("m"), std::nullopt);
}

class LoadTimeHistoryStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "settings.json"; }

  TestSupport::TempDirectory folder_;
  // Must stay below folder_: members are initialised in declaration order, and this one reads
  // folder_.
  std::filesystem::path dir_ = folder_.path();
};

TEST_F(LoadTimeHistoryStore, SavedHistorySurvivesARestart) {
  {
    sys::SettingsStore store(file());
    EXPECT_EQ(LoadTimeHistory::load(store), LoadTimeHistory{});
    LoadTimeHistory h;
    h.record(12.5, "org/model-a");
    h.record(3, "org/model-a");
    h.record(40, "org/model-b");
    h.save(store);
  }
  // The first store was destroyed at the end of the inner scope, so these values come from the
  // file and not from its memory.
  sys::SettingsStore store(file());
  auto loaded = LoadTimeHistory::load(store);
  EXPECT_EQ(loaded.seconds.at("org/model-a"), (std::vector<double>{12.5, 3}));
  EXPECT_EQ(loaded.estimate("org/model-b"), 40);
}

TEST_F(LoadTimeHistoryStore, AnyMalformedValueDiscardsTheWholeHistory) {
  sys::SettingsStore store(file());
  store.set("orvane.loadTimes", sys::Dictionary{{"good", sys::Array{1.0, 2}}, {"bad", "fast"}});
  EXPECT_EQ(LoadTimeHistory::load(store), LoadTimeHistory{});
  store.set("orvane.loadTimes", sys::Dictionary{{"good", sys::Array{1.0}}, {"bad", sys::Array{1.0, "x"}}});
  EXPECT_EQ(LoadTimeHistory::load(store), LoadTimeHistory{});
  store.set("orvane.loadTimes", "not a dictionary");
  EXPECT_EQ(LoadTimeHistory::load(store), LoadTimeHistory{});
}

TEST_F(LoadTimeHistoryStore, LongStoredListsLoadWholeAndAreCutOnTheNextRecord) {
  sys::SettingsStore store(file());
  store.set("orvane.loadTimes", sys::Dictionary{{"m", sys::Array{1, 2, 3, 4, 5, 6, 7}}});
  auto h = LoadTimeHistory::load(store);
  EXPECT_EQ(h.seconds.at("m").size(), 7u);
  h.record(8, "m");
  // Seven stored values plus one make eight, so a single record has to drop three old ones, not
  // just one.
  EXPECT_EQ(h.seconds.at("m"), (std::vector<double>{4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace OrvaneCore
