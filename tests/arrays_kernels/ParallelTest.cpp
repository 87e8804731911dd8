#include <arrays/kernels/Parallel.hpp>

#include <gtest/gtest.h>

#include <atomic>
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
