/*
 * Checks a request queue with a fixed number of slots: callers beyond that number wait, a release
 * passes the slot to the next in line, and waiters can be cancelled one by one or together. The
 * fixture runs the queue's tasks on a pool of four threads and blocks for their results. caller
 * returns only after the queue has counted the new caller, which lets a test fix the order of
 * arrival. Idle times come from a manual clock.
 */
#include <EngineKit/RequestQueue.hpp>

#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace EngineKit {
namespace {

using namespace std::chrono_literals;

// Blocks the test's thread until the task ends. An exception from the task comes out of get(),
// which the EXPECT_THROW checks rely on.
template <class T>
T runTask(conc::Executor& ex, conc::Task<T> task) {
  return conc::spawn(ex, std::move(task)).get();
}

// Polls until `done` holds; the queue's waiters are reached asynchronously.
template <class F>
bool eventually(F done) {
  // Gives up after 2000 sleeps of 1 ms, so a condition that never holds costs at least two seconds
  // and then returns false.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class RequestQueueTest : public ::testing::Test {
 protected:
  conc::ThreadPool pool{4};
  conc::ManualClock clock;

  std::int64_t waiting(const RequestQueue& q) { return runTask(pool, q.waiting()); }
  std::int64_t running(const RequestQueue& q) { return runTask(pool, q.running()); }

  // Starts an acquire that records `name` in `order` once admitted.
  conc::TaskHandle<void> caller(const RequestQueue& q, std::string name,
                                std::shared_ptr<std::vector<std::string>> order, std::shared_ptr<std::mutex> m) {
    // Everything is passed as a parameter, not captured: the lambda object is gone when caller
    // returns, while parameters live on in the coroutine's frame. The copied queue shares its
    // state with the original, since the counts read through q below include this caller.
    auto body = [](RequestQueue q, std::string name, std::shared_ptr<std::vector<std::string>> order,
                   std::shared_ptr<std::mutex> m) -> conc::Task<void> {
      co_await q.acquire();
      std::lock_guard lock(*m);
      order->push_back(name);
    };
    // A new caller raises this sum by one whether it gets a slot or has to wait, so the check
    // below works in both cases.
    auto before = waiting(q) + running(q);
    auto runningBefore = running(q);
    auto recorded = [&] {
      std::lock_guard lock(*m);
      return order->size();
    };
    auto recordedBefore = recorded();
    auto h = conc::spawn(pool, body(q, std::move(name), order, m));
    EXPECT_TRUE(eventually([&] { return waiting(q) + running(q) == before + 1; }));
    // A caller admitted at once records its name on a pool thread; wait for
    // that, so that the next caller cannot record first.
    if (running(q) > runningBefore) {
      EXPECT_TRUE(eventually([&] { return recorded() == recordedBefore + 1; }));
    }
    return h;
  }
};

TEST_F(RequestQueueTest, SlotCountBelowOneGivesOneSlot) {
  for (std::int64_t n : {0, -3, 1}) EXPECT_EQ(RequestQueue(n, clock).slots(), 1) << n;
  EXPECT_EQ(RequestQueue(3, clock).slots(), 3);
}

TEST_F(RequestQueueTest, CallersAreAdmittedFirstComeFirstServed) {
  // With one slot A runs and three wait; with two, A and B run and two wait.
  for (std::int64_t slots : {1, 2}) {
    RequestQueue q(slots, clock);
    auto order = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    std::vector<conc::TaskHandle<void>> hs;
    for (auto name : {"A", "B", "C", "D"}) hs.push_back(caller(q, name, order, m));
    EXPECT_EQ(running(q), slots);
    EXPECT_EQ(waiting(q), 4 - slots);
    for (std::int64_t i = slots; i < 4; ++i) {
      runTask(pool, q.release());
      // Waiting for the admitted caller to finish makes sure its name is recorded before the next
      // release, which keeps the order predictable.
      hs[static_cast<std::size_t>(i)].get();
      EXPECT_EQ(running(q), slots) << "a release hands the slot on";
    }
    // Nobody is waiting any more, so from here each release lowers the running count by one.
    for (std::int64_t i = slots; i > 0; --i) {
      runTask(pool, q.release());
      EXPECT_EQ(running(q), i - 1);
    }
    std::lock_guard lock(*m);
    EXPECT_EQ(*order, (std::vector<std::string>{"A", "B", "C", "D"})) << slots;
  }
}

TEST_F(RequestQueueTest, CancellingAWaiterRemovesOnlyThatOne) {
  RequestQueue q(1, clock);
  auto order = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto holder = caller(q, "holder", order, m);
  holder.get();
  auto a = caller(q, "A", order, m);
  auto b = caller(q, "B", order, m);
  auto c = caller(q, "C", order, m);
  // B is taken from the middle of the line; A and C keep their places and get the next two slots.
  b.cancel();
  EXPECT_THROW(b.get(), conc::CancellationError);
  EXPECT_EQ(waiting(q), 2);
  runTask(pool, q.release());
  a.get();
  runTask(pool, q.release());
  c.get();
  std::lock_guard lock(*m);
  EXPECT_EQ(*order, (std::vector<std::string>{"holder", "A", "C"}));
}

TEST_F(RequestQueueTest, CancelledCallerIsNeverQueued) {
  RequestQueue q(1, clock);
  auto body = [](RequestQueue q) -> conc::Task<void> { co_await q.acquire(); };
  conc::CancellationToken token;
  // Cancelled before the start: although the slot is free, acquire throws and does not take it, so
  // both counts stay 0.
  token.cancel();
  auto h = conc::spawn(pool, body(q), token);
  EXPECT_THROW(h.get(), conc::CancellationError);
  EXPECT_EQ(running(q), 0);
  EXPECT_EQ(waiting(q), 0);
}

TEST_F(RequestQueueTest, CancelAllFailsWaitersButLeavesHolders) {
  RequestQueue q(2, clock);
  auto order = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  std::vector<conc::TaskHandle<void>> hs;
  for (auto name : {"A", "B", "C", "D", "E"}) hs.push_back(caller(q, name, order, m));
  runTask(pool, q.cancelAll());
  // A and B hold the two slots, so only entries 2 to 4, the waiters C, D and E, fail.
  for (std::size_t i = 2; i < 5; ++i) EXPECT_THROW(hs[i].get(), conc::CancellationError);
  EXPECT_EQ(running(q), 2);
  EXPECT_EQ(waiting(q), 0);
  // The queue admits new callers afterwards.
  runTask(pool, q.release());
  // The release left one of two slots free, so F gets in without waiting and the count returns to
  // 2.
  caller(q, "F", order, m).get();
  EXPECT_EQ(running(q), 2);
}

TEST_F(RequestQueueTest, IdleSinceFollowsTheLastRelease) {
  RequestQueue q(1, clock);
  // A queue that was never used counts as idle from its creation. While a slot is held there is no
  // idle time at all. The clock moves only through advance, so exact equality can be expected.
  EXPECT_EQ(runTask(pool, q.idleSince()), clock.now());
  runTask(pool, q.acquire());
  EXPECT_EQ(runTask(pool, q.idleSince()), std::nullopt);
  clock.advance(5s);
  runTask(pool, q.release());
  EXPECT_EQ(runTask(pool, q.idleSince()), clock.now());
  clock.advance(5s);
  runTask(pool, q.release());  // a surplus release only moves the activity
  EXPECT_EQ(running(q), 0);
  EXPECT_EQ(runTask(pool, q.idleSince()), clock.now());
}

TEST_F(RequestQueueTest, WithSlotReleasesWhetherTheBodyReturnsOrThrows) {
  RequestQueue q(1, clock);
  auto ok = [q]() -> conc::Task<int> { return q.withSlot([]() -> conc::Task<int> { co_return 7; }); };
  EXPECT_EQ(runTask(pool, ok()), 7);
  EXPECT_EQ(running(q), 0);
  auto fails = [q]() -> conc::Task<void> {
    return q.withSlot([]() -> conc::Task<void> {
      throw std::runtime_error("boom");
      // Never reached, but its presence makes the lambda a coroutine, so the exception travels
      // through the task and not out of the call itself.
      co_return;
    });
  };
  EXPECT_THROW(runTask(pool, fails()), std::runtime_error);
  EXPECT_EQ(running(q), 0);
}

}  // namespace
}  // namespace EngineKit
