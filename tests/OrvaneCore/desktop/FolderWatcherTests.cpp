#include <OrvaneCore/desktop/FolderWatcher.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace OrvaneCore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// Collects the batches a watcher delivers.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::thread::id> threads;

  FolderWatcher::Handler handler() {
    return [this](const std::vector<std::string>& paths) {
      std::lock_guard lock(mutex);
      batches.push_back(paths);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  // Waits until some batch holds `path`.
  bool waitFor(const fs::path& path, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::any_of(batches.begin(), batches.end(), [&](const auto& batch) {
        return std::find(batch.begin(), batch.end(), path.string()) != batch.end();
      });
    });
  }
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lock(mutex);
    return batches;
  }
};

class FolderWatcherTest : public ::testing::Test {
 protected:
  TestSupport::TempDirectory scratch_;
  fs::path root = scratch_.path();
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
};

TEST_F(FolderWatcherTest, WithoutFoldersNothingIsWatchedAndStopDoesNothing) {
  Deliveries deliveries;
  FolderWatcher watcher({}, 0.01, deliveries.handler());
  EXPECT_FALSE(watcher.isRunning());
  write(root / "a.txt", "a");
  watcher.stop();
  watcher.stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(deliveries.all().empty());
}

TEST_F(FolderWatcherTest, ChangesWithinTheLatencyArriveAsOneBatchOnTheWatchersThread) {
  write(root / "before.txt", "old");
  Deliveries deliveries;
  FolderWatcher watcher({root}, 1.0, deliveries.handler());
  ASSERT_TRUE(watcher.isRunning());
  write(root / "a.txt", "a");
  write(root / "b.txt", "b");
  fs::remove(root / "before.txt");
  ASSERT_TRUE(deliveries.waitFor(root / "b.txt"));
  std::this_thread::sleep_for(300ms);

  auto batches = deliveries.all();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0], Contains((root / "a.txt").string()));
  EXPECT_THAT(batches[0], Contains((root / "b.txt").string()));
  EXPECT_THAT(batches[0], Contains((root / "before.txt").string()));  // its removal
  EXPECT_NE(deliveries.threads[0], std::this_thread::get_id());
}

TEST_F(FolderWatcherTest, EarlierChangesAreNotReportedAndNewSubfoldersAreWatched) {
  write(root / "before.txt", "old");
  fs::create_directories(root / "existing" / "deep");
  Deliveries deliveries;
  FolderWatcher watcher({root}, 0.05, deliveries.handler());
  write(root / "existing" / "deep" / "x.txt", "x");
  ASSERT_TRUE(deliveries.waitFor(root / "existing" / "deep" / "x.txt"));

  fs::create_directories(root / "new" / "inner");
  write(root / "new" / "inner" / "early.txt", "maybe before its folder was watched");
  ASSERT_TRUE(deliveries.waitFor(root / "new" / "inner" / "early.txt"));
  std::this_thread::sleep_for(200ms);
  write(root / "new" / "inner" / "late.txt", "after");
  ASSERT_TRUE(deliveries.waitFor(root / "new" / "inner" / "late.txt"));

  for (const auto& batch : deliveries.all()) EXPECT_THAT(batch, Not(Contains((root / "before.txt").string())));
}

TEST_F(FolderWatcherTest, NothingArrivesAfterStop) {
  Deliveries deliveries;
  FolderWatcher watcher({root, root / "missing"}, 0.05, deliveries.handler());
  write(root / "one.txt", "1");
  ASSERT_TRUE(deliveries.waitFor(root / "one.txt"));
  watcher.stop();
  EXPECT_FALSE(watcher.isRunning());
  auto seen = deliveries.all().size();
  write(root / "two.txt", "2");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(deliveries.all().size(), seen);
  watcher.stop();
}

TEST_F(FolderWatcherTest, HandlerMayStopItsOwnWatcher) {
  Deliveries deliveries;
  std::unique_ptr<FolderWatcher> watcher;
  std::atomic<int> calls{0};
  auto record = deliveries.handler();
  watcher =
      std::make_unique<FolderWatcher>(std::vector<fs::path>{root}, 0.05, [&](const std::vector<std::string>& paths) {
        ++calls;
        watcher->stop();
        record(paths);
      });
  write(root / "a.txt", "a");
  ASSERT_TRUE(deliveries.waitFor(root / "a.txt"));
  write(root / "b.txt", "b");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
  watcher.reset();
}

}  // namespace
}  // namespace OrvaneCore
