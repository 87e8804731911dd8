#include <Orvane/Views/qt/QtMainExecutor.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "ViewsTestEnvironment.hpp"

namespace {

using QtMainExecutorTest = ViewsTest::FreshHome;

// Jobs posted from other threads run on the GUI thread, inside the executor
// (so code that checks isCurrent sees it), in the order each thread posted.
TEST_F(QtMainExecutorTest, JobsFromOtherThreadsRunInOrderOnTheGuiThread) {
  OrvaneViews::QtMainExecutor executor;
  std::vector<int> seen;  // touched only on the GUI thread
  bool allOnGui = true;
  constexpr int perThread = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        executor.post([&, value = t * perThread + i] {
          allOnGui =
              allOnGui && QThread::currentThread() == QCoreApplication::instance()->thread() && executor.isCurrent();
          seen.push_back(value);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_FALSE(executor.isCurrent());
  ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 2 * perThread; }));
  EXPECT_TRUE(allOnGui);
  for (int t = 0; t < 2; ++t) {
    int last = -1;
    for (int value : seen) {
      if (value / perThread != t) continue;
      EXPECT_GT(value, last);
      last = value;
    }
  }
}

// A job posted from a job runs after it, never inside it; jobs left queued
// when the executor goes away are dropped, not run on a dead executor.
TEST_F(QtMainExecutorTest, NestedPostsRunLaterAndQueuedJobsDieWithTheExecutor) {
  std::vector<std::string> order;
  {
    OrvaneViews::QtMainExecutor executor;
    executor.post([&] {
      executor.post([&] { order.push_back("inner"); });
      order.push_back("outer");
    });
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    executor.post([&] { order.push_back("dropped"); });
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(order.size(), 2u);
}

}  // namespace
