#include <arrays/kernels/Parallel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace arrays::kernels {
namespace {

// Many short jobs in a row exercise the hand-over between jobs, where a
// worker could miss a job or run one twice.
TEST(ParallelFor, EveryIndexRunsExactlyOnceAcrossManyJobs) {
  setThreadCount(6);
  for (std::size_t round = 0; round < 2000; ++round) {
    const std::size_t n = 1 + round % 97;
    std::vector<std::atomic<int>> hits(n);
    parallelFor(n, 1 + round % 3, [&](std::size_t b, std::size_t e) {
      ASSERT_LE(b, e);
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
  }
  setThreadCount(0);
}

// The ranges handed out tile [0, n) exactly, each at least `grain` long
// except the last, also for ranges longer than one job can count (they go as
// several jobs, whose indices must be shifted back into place).
TEST(ParallelFor, RangesTileTheWholeRange) {
  setThreadCount(4);
  const struct {
    std::size_t n, grain;
  } cases[] = {{1, 1},
               {7, 3},
               {1000, 1},
               {1000, 999},
               {(std::size_t(1) << 31) + 5, std::size_t(1) << 29},
               {(std::size_t(1) << 32) + 3, std::size_t(1) << 30}};
  for (const auto& c : cases) {
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    parallelFor(c.n, c.grain, [&](std::size_t b, std::size_t e) {
      const std::lock_guard<std::mutex> hold(lock);
      ranges.emplace_back(b, e);
    });
    std::sort(ranges.begin(), ranges.end());
    std::size_t at = 0;
    for (const auto& [b, e] : ranges) {
      ASSERT_EQ(b, at) << "n " << c.n;
      ASSERT_LT(b, e) << "n " << c.n;
      at = e;
    }
    EXPECT_EQ(at, c.n);
  }
  setThreadCount(0);
}

// Jobs that come after the workers have gone to sleep (a pause longer than
// they spin) must wake them, and none may be lost or run twice.
TEST(ParallelFor, JobsAfterAPauseStillRunEveryIndexOnce) {
  setThreadCount(4);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 1 : 0));
    std::vector<std::atomic<int>> hits(64);
    parallelFor(64, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round;
  }
  setThreadCount(0);
}

// A worker held up in its first piece (as one descheduled would be) must not
// hold up the rest of its share: the other threads take it, and everything
// but the held piece is done while it waits.
TEST(ParallelFor, OthersTakeTheShareOfAWorkerThatIsHeldUp) {
  setThreadCount(4);
  const std::thread::id caller = std::this_thread::get_id();
  bool held = false;
  for (int round = 0; round < 50 && !held; ++round) {
    constexpr std::size_t n = 256;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> someoneHeld{false};
    bool othersFinished = false;
    parallelFor(n, 1, [&](std::size_t b, std::size_t e) {
      bool expected = false;
      if (std::this_thread::get_id() != caller && someoneHeld.compare_exchange_strong(expected, true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (done.load() < n - (e - b) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        othersFinished = done.load() == n - (e - b);
      }
      done.fetch_add(e - b);
    });
    EXPECT_EQ(done.load(), n);
    if (someoneHeld.load()) {
      held = true;
      EXPECT_TRUE(othersFinished) << "the held worker's share waited for it";
    }
  }
  setThreadCount(0);
}

TEST(ParallelFor, NestedCallsRunInline) {
  setThreadCount(4);
  std::atomic<int> total{0};
  parallelFor(64, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      parallelFor(10, 1, [&](std::size_t b2, std::size_t e2) { total.fetch_add(int(e2 - b2)); });
    }
  });
  EXPECT_EQ(total.load(), 640);
  setThreadCount(0);
}

TEST(ParallelFor, ThreadCountCanBeSetAndRestored) {
  setThreadCount(3);
  EXPECT_EQ(threadCount(), 3u);
  setThreadCount(0);
  EXPECT_GE(threadCount(), 1u);
}

}  // namespace
}  // namespace arrays::kernels
