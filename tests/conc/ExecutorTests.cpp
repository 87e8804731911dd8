/*
 * Checks the order and exclusion of jobs on three kinds of executor: a serial one layered on a
 * pool, the pool itself, and a main one that runs its jobs on the thread driving it. Jobs record
 * what they see, and the test compares the records after a latch, a destructor or the run loop has
 * shown that the jobs are done.
 */
#include <conc/MainExecutor.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(SerialExecutor, RunsJobsOneAtATimeInPostingOrderUnderContention) {
  conc::ThreadPool pool(4);
  conc::SerialExecutor serial(pool);
  constexpr int producers = 6;
  constexpr int perProducer = 2000;

  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(producers);  // touched only by serial jobs
  std::latch done(producers * perProducer);
  // Holds the producers back until all the threads exist, so that they really compete.
  std::latch start(1);

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      start.wait();
      for (int i = 0; i < perProducer; ++i) {
        serial.post([&, p, i] {
          // A nonzero old value means that another job is between its two updates of running.
          if (running.fetch_add(1) != 0) overlapped = true;
          EXPECT_TRUE(serial.isCurrent());
          seen[p].push_back(i);
          running.fetch_sub(1);
          // Counted down last, so that the writes to seen are over before done.wait() lets the
          // main thread read them.
          done.count_down();
        });
      }
    });
  }
  start.count_down();
  for (auto& t : threads) t.join();
  // Joining the threads proves only that the jobs were posted; the latch waits until all 6 * 2000
  // = 12000 have run.
  done.wait();

  EXPECT_FALSE(overlapped.load());
  for (int p = 0; p < producers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(perProducer));
    // Order is checked per producer, since the interleaving between producers is not fixed.
    for (int i = 0; i < perProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST(SerialExecutor, SeveralSerialExecutorsShareOnePoolWithoutStarving) {
  conc::ThreadPool pool(2);
  std::vector<std::unique_ptr<conc::SerialExecutor>> actors;
  for (int i = 0; i < 8; ++i) actors.push_back(std::make_unique<conc::SerialExecutor>(pool));
  std::latch done(8 * 500);
  for (int round = 0; round < 500; ++round)
    for (auto& a : actors) a->post([&] { done.count_down(); });
  done.wait();
}

TEST(ThreadPool, DestructionRunsQueuedJobsIncludingThosePostedByJobs) {
  // Declared outside the block because jobs still increment it while the pool is being destroyed.
  std::atomic<int> ran{0};
  {
    conc::ThreadPool pool(2);
    for (int i = 0; i < 100; ++i)
      pool.post([&] {
        ++ran;
        // May be posted when the destructor is already running, and must still run: 100 outer and
        // 100 inner jobs make 200.
        pool.post([&] { ++ran; });
      });
  }
  EXPECT_EQ(ran.load(), 200);
}

conc::Task<std::thread::id> threadOfTask() { co_return std::this_thread::get_id(); }

conc::Task<int> mainTaskHoppingAway(conc::ThreadPool& pool, conc::MainExecutor& main, std::vector<bool>& onMain) {
  onMain.push_back(main.isCurrent());
  // The hops also order the writes to onMain, so the plain vector is not touched by two threads at
  // once.
  co_await conc::hopTo(pool);
  onMain.push_back(main.isCurrent());
  co_await conc::hopTo(main);
  onMain.push_back(main.isCurrent());
  co_return 7;
}

TEST(MainExecutor, RunsTasksOnTheThreadDrivingTheRunLoop) {
  conc::MainExecutor main;
  conc::ThreadPool pool(2);
  std::vector<bool> onMain;
  EXPECT_EQ(conc::runMain(main, mainTaskHoppingAway(pool, main, onMain)), 7);
  EXPECT_EQ(onMain, (std::vector<bool>{true, false, true}));

  auto self = std::this_thread::get_id();
  EXPECT_EQ(conc::runMain(main, threadOfTask()), self);
}

TEST(MainExecutor, RunUntilIdleRunsReadyJobsAndThoseTheyPost) {
  conc::MainExecutor main;
  std::vector<int> order;
  main.post([&] {
    order.push_back(1);
    // Queued behind the job that records 2, which is already posted, so the order is 1, 2, 3 and
    // the nested job counts towards the 3 returned.
    main.post([&] { order.push_back(3); });
  });
  main.post([&] { order.push_back(2); });
  EXPECT_EQ(main.runUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(main.runUntilIdle(), 0u);
}

}  // namespace
