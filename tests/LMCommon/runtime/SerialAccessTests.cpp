/*
 * Checks that work given to a shared container, an async mutex or a generation worker runs one
 * piece at a time. The ordering tests spawn tasks on a main executor and advance them with
 * runUntilIdle(), so spawn order sets arrival order and the states in between can be inspected.
 * The exclusion tests use a pool of four threads and detect overlap with an atomic count of the
 * bodies inside. The last test checks that a box gives up its value only once.
 */
#include <LMCommon/generation/GenerationWorker.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>

#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;

namespace {

// Holds a task suspended until the test opens it.
struct Gate {
  // Empty until wait() has suspended. open() dereferences it unchecked, so the waiting task must
  // have been run up to the gate first.
  std::optional<conc::Resumer<void>> resumer;
  conc::Task<void> wait() {
    co_await conc::withContinuation<void>([this](conc::Resumer<void> r) { resumer = std::move(r); });
  }
  void open() { resumer->resume(); }
};

using Log = std::vector<std::string>;

// Logs before waiting, then keeps the container busy across the suspension. Both references must
// outlive the task.
conc::Task<void> holdWhileClosed(SerialAccessContainer<Log>& container, Gate& gate) {
  co_await container.update([&](Log& log) -> conc::Task<void> {
    log.push_back("holder");
    co_await gate.wait();
  });
}

// The name is taken by value so that it lives in the coroutine frame while the task queues; the
// closure refers to that copy.
conc::Task<void> append(SerialAccessContainer<Log>& container, std::string name) {
  co_await container.update([&](Log& log) -> conc::Task<void> {
    // Checked before the push, so a cancelled task throws in its turn and leaves no entry.
    co_await conc::checkCancellation();
    log.push_back(name);
  });
}

conc::Task<Log> snapshot(SerialAccessContainer<Log>& container) {
  co_return co_await container.read([](Log& copy) { return copy; });
}

}  // namespace

TEST(SerialAccessContainer, WaitersAreServedInArrivalOrderAndCancelledOnesFailInTurn) {
  conc::MainExecutor main;
  SerialAccessContainer<Log> container(Log{});
  Gate gate;
  auto holder = conc::spawn(main, holdWhileClosed(container, gate));
  // Brings the holder to the gate, which fills the resumer and makes the next three tasks wait.
  main.runUntilIdle();
  auto c = conc::spawn(main, append(container, "c"));
  auto a = conc::spawn(main, append(container, "a"));
  auto b = conc::spawn(main, append(container, "b"));
  main.runUntilIdle();
  EXPECT_FALSE(a.isDone());
  EXPECT_FALSE(c.isDone());

  // Cancelling a waiter does not take it out of the queue; its closure sees
  // the cancellation when its turn comes and the lock passes on.
  a.cancel();
  gate.open();
  main.runUntilIdle();
  ASSERT_TRUE(holder.isDone() && a.isDone() && b.isDone() && c.isDone());
  EXPECT_THROW(a.get(), conc::CancellationError);
  b.get();
  auto log = conc::spawn(main, snapshot(container));
  main.runUntilIdle();
  // The holder finishes, c appends, a throws and b appends, which leaves three entries.
  EXPECT_EQ(log.get(), (Log{"holder", "c", "b"}));
}

TEST(SerialAccessContainer, FailedUpdateKeepsItsChangesAndFreesTheLock) {
  conc::MainExecutor main;
  SerialAccessContainer<Log> container(Log{"start"});
  auto failing = conc::spawn(main, container.update([](Log& log) -> int {
    log.push_back("changed");
    // Thrown after the push, so the entry stays although the update fails.
    throw std::runtime_error("after the change");
  }));
  // A read closure gets a copy: what it changes is not kept.
  auto reading = conc::spawn(main, container.read([](Log& copy) {
    copy.push_back("not kept");
    return copy.size();
  }));
  auto log = conc::spawn(main, snapshot(container));
  main.runUntilIdle();
  EXPECT_THROW(failing.get(), std::runtime_error);
  // The copy starts with "start" and "changed" and gains its own entry, making 3.
  EXPECT_EQ(reading.get(), 3u);
  EXPECT_EQ(log.get(), (Log{"start", "changed"}));
}

TEST(AsyncMutex, UnlockWithoutWaitersFreesAndExtraUnlockIsHarmless) {
  conc::MainExecutor main;
  AsyncMutex mutex;
  auto first = conc::spawn(main, mutex.lock());
  main.runUntilIdle();
  EXPECT_TRUE(first.isDone());
  EXPECT_TRUE(mutex.isLocked());
  // The lock outlives the task that took it, so it has to be released by a separate call.
  mutex.unlock();
  EXPECT_FALSE(mutex.isLocked());
  mutex.unlock();
  EXPECT_FALSE(mutex.isLocked());
  auto second = conc::spawn(main, mutex.withLock([] { return 7; }));
  main.runUntilIdle();
  EXPECT_EQ(second.get(), 7);
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  conc::ThreadPool pool(4);
  AsyncMutex mutex;
  int counter = 0;  // guarded only by the async mutex
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<conc::TaskHandle<void>> tasks;
  for (int i = 0; i < 200; ++i)
    tasks.push_back(conc::spawn(pool, mutex.withLock([&] {
      // fetch_add returns the count before adding, so anything but 0 means another body is still
      // inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++counter;
      inside.fetch_sub(1);
    })));
  // Waits for each task before the plain counter is read and before the captured locals go out of
  // scope.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(counter, 200);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(mutex.isLocked());
}

TEST(GenerationWorker, RunsBodiesOneAtATimeOnItsQueue) {
  conc::ThreadPool pool(4);
  GenerationWorker worker;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, offQueue{false};
  std::vector<conc::TaskHandle<int>> tasks;
  for (int i = 0; i < 100; ++i)
    tasks.push_back(conc::spawn(pool, worker.run([&, i] {
      if (!worker.executor().isCurrent()) offQueue = true;
      if (inside.fetch_add(1) != 0) overlapped = true;
      inside.fetch_sub(1);
      return i;
    })));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tasks[i].get(), i);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(offQueue.load());
}

TEST(SendableBoxDeathTest, SecondConsumeStopsTheProcess) {
  SendableBox<std::string> box("model");
  EXPECT_EQ(box.consume(), "model");
  // The second call runs in a child process, so only the child dies, and the matcher looks at its
  // error output.
  EXPECT_DEATH(box.consume(), testing::HasSubstr("value already consumed"));
}
