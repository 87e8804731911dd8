/*
 * Checks how memory figures become the levels normal, warning and critical, and how changes of
 * level are streamed. Raw numbers, event flags and pressure readings are mapped directly; the
 * FakeProc tests write kernel-style files into a temporary folder and read them from there. The
 * stream tests drive polling with a manual clock, so the number of reads follows exactly from the
 * time advanced.
 */
#include <EngineKit/MemoryPressureMonitor.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/TempDirectory.hpp"

namespace EngineKit {
namespace {

namespace fs = std::filesystem;
namespace M = MemoryPressureMonitor;
using L = MemoryPressureLevel;

// Numbers outside 0 to 2 give no level at all instead of the nearest one. The order normal,
// warning, critical matters because levels are compared with <.
TEST(MemoryPressureLevel, ReadsOnlyItsRawValues) {
  EXPECT_EQ(memoryPressureLevel(0), L::normal);
  EXPECT_EQ(memoryPressureLevel(1), L::warning);
  EXPECT_EQ(memoryPressureLevel(2), L::critical);
  EXPECT_EQ(memoryPressureLevel(3), std::nullopt);
  EXPECT_EQ(memoryPressureLevel(-1), std::nullopt);
  EXPECT_LT(L::normal, L::warning);
  EXPECT_LT(L::warning, L::critical);
}

// These numbers are on another scale than the raw values: anything below 2 is normal, 2 and 3 are
// warning, and 4 and 16 are critical. So 2 means critical as a raw value but only warning here.
// When two flags are set, the more severe one wins.
TEST(MemoryPressureMonitor, MapsSystemValuesAndEventFlags) {
  const std::vector<std::pair<std::int32_t, L>> values = {{-5, L::normal},  {0, L::normal},  {1, L::normal},
                                                          {2, L::warning},  {3, L::warning}, {4, L::critical},
                                                          {16, L::critical}};
  for (auto [value, expected] : values) EXPECT_EQ(M::levelFromSystemValue(value), expected) << value;

  EXPECT_EQ(M::levelForFlags(0), L::normal);
  EXPECT_EQ(M::levelForFlags(M::flagNormal), L::normal);
  EXPECT_EQ(M::levelForFlags(M::flagWarning), L::warning);
  EXPECT_EQ(M::levelForFlags(M::flagWarning | M::flagCritical), L::critical);
}

TEST(MemoryPressureMonitor, MapsPressureReadingsToLevels) {
  struct Case {
    const char* name;
    // The values stand in the order: some-stall average, full-stall average, total memory,
    // available memory. Each may be absent, and an absent one does not raise the level.
    M::PressureReading reading;
    L expected;
  };
  // With this total, 15% is 2400000 and 5% is 800000. Both limits belong to the more severe side:
  // exactly 2400000 is a warning, 2400016 is normal. Stalls work the same way, with 9.99 still
  // normal and 10.0 a warning. A total of 0 is ignored, so 0 available out of 0 is not critical.
  const std::uint64_t total = 16'000'000;
  const std::vector<Case> cases = {
      {"quiet", {0.0, 0.0, total, 8'000'000}, L::normal},
      {"nothing known", {}, L::normal},
      {"some stalls below the line", {9.99, 0.0, total, 8'000'000}, L::normal},
      {"some stalls at the line", {10.0, 2.0, total, 8'000'000}, L::warning},
      {"full stalls", {40.0, 10.0, total, 8'000'000}, L::critical},
      {"available 15%", {0.0, 0.0, total, 2'400'000}, L::warning},
      {"available just over 15%", {0.0, 0.0, total, 2'400'016}, L::normal},
      {"available 5%", {0.0, 0.0, total, 800'000}, L::critical},
      {"meminfo only", {std::nullopt, std::nullopt, total, 1'000'000}, L::warning},
      {"stalls only", {12.5, std::nullopt, std::nullopt, std::nullopt}, L::warning},
      {"zero total ignored", {0.0, 0.0, 0, 0}, L::normal},
  };
  for (const auto& c : cases) EXPECT_EQ(M::level(c.reading), c.expected) << c.name;
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "pressure"); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void put(const std::string& name, const std::string& text) { std::ofstream(root / name) << text; }

  // Must stay above root, which is initialised from it; members are initialised in the order of
  // declaration.
  TestSupport::TempDirectory folder_;
  fs::path root = folder_.path();
};

TEST_F(FakeProc, ReadsStallAveragesAndAvailableMemory) {
  put("pressure/memory",
      "some avg10=12.50 avg60=3.00 avg300=0.80 total=123456\n"
      "full avg10=1.25 avg60=0.40 avg300=0.10 total=2345\n");
  put("meminfo",
      "MemTotal:       16000000 kB\n"
      "MemFree:          300000 kB\n"
      "MemAvailable:    4000000 kB\n");
  auto reading = M::read(root);
  ASSERT_TRUE(reading);
  // Only the avg10 figures are taken, and memory stays in the kB of the file. 4000000 of 16000000
  // is 25%, so the warning comes from the stall average 12.5; with 500000 left, about 3%, memory
  // alone makes it critical.
  EXPECT_EQ(*reading, (M::PressureReading{12.5, 1.25, 16'000'000, 4'000'000}));
  EXPECT_EQ(M::currentLevel(root), L::warning);

  put("meminfo", "MemTotal: 16000000 kB\nMemAvailable: 500000 kB\n");
  EXPECT_EQ(M::currentLevel(root), L::critical);
}

// Without any files there is no reading at all, while a file with unusable text gives a reading
// whose figures are all absent. Both end as normal.
TEST_F(FakeProc, UnreadableKernelFiguresGiveNormal) {
  EXPECT_EQ(M::read(root), std::nullopt);
  EXPECT_EQ(M::currentLevel(root), L::normal);
  EXPECT_EQ(M::currentLevel(root / "absent"), L::normal);
  put("pressure/memory", "garbage\n");  // a kernel without the memory rows
  auto reading = M::read(root);
  ASSERT_TRUE(reading);
  EXPECT_EQ(*reading, M::PressureReading{});
  EXPECT_EQ(M::currentLevel(root), L::normal);
}

// Collects up to n levels and returns fewer if the stream ends first. The stream is held by
// reference, so it must outlive the task; the callers ensure this by waiting with get().
conc::Task<std::vector<L>> take(conc::AsyncStream<L>& stream, std::size_t n) {
  std::vector<L> got;
  while (got.size() < n) {
    auto level = co_await stream.next();
    if (!level) break;
    got.push_back(*level);
  }
  co_return got;
}

TEST(MemoryPressureLevels, ReportsEachChangeOfLevelAndStopsPollingWhenDropped) {
  conc::ManualClock clock;
  std::mutex mutex;
  // The leading normal is not reported, and neither are repeats, so seven reads give four changes.
  std::vector<L> script = {L::normal, L::warning, L::warning, L::critical, L::critical, L::normal, L::warning};
  std::size_t reads = 0;
  auto reader = [&] {
    std::lock_guard lock(mutex);
    auto level = reads < script.size() ? script[reads] : L::warning;
    ++reads;
    return level;
  };
  conc::ThreadPool pool(1);
  {
    auto stream = M::levels(clock, std::chrono::seconds(2), reader);
    // The timer exists as soon as levels() returns, before anyone asks the stream for a value. The
    // first read comes after one full interval, so none has happened after 1 s.
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(reads, 0u);
    // 1 s + 13 s = 14 s, which holds polls at 2, 4, 6, 8, 10, 12 and 14 s.
    clock.advance(std::chrono::seconds(13));  // seven polls
    EXPECT_EQ(reads, 7u);
    auto got = conc::spawn(pool, take(stream, 4)).get();
    EXPECT_EQ(got, (std::vector<L>{L::warning, L::critical, L::normal, L::warning}));
  }
  // Leaving the block destroyed the stream, which removed its timer; the read count therefore
  // stays at 7.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(reads, 7u);
}

TEST(MemoryPressureLevels, KeepsOnlyTheFourNewestUndeliveredLevels) {
  conc::ManualClock clock;
  int tick = 0;
  // Even ticks give warning and odd ones normal, so each of the six polls is a change. The four
  // newest are those of seconds 3 to 6.
  auto reader = [&] { return (tick++ % 2 == 0) ? L::warning : L::normal; };
  auto stream = M::levels(clock, std::chrono::seconds(1), reader);
  clock.advance(std::chrono::seconds(6));  // warning, normal, warning, normal, warning, normal
  conc::ThreadPool pool(1);
  auto got = conc::spawn(pool, take(stream, 4)).get();
  EXPECT_EQ(got, (std::vector<L>{L::warning, L::normal, L::warning, L::normal}));
}

}  // namespace
}  // namespace EngineKit
