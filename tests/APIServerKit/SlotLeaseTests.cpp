/*
 * Checks how leases on a request queue's slots are waited for, granted and given back. A test
 * takes leases directly or starts Waiter threads that block in `acquire`, then polls the queue's
 * counts until the waiters have lined up. Only then does it cancel, release or drop something and
 * compare who got a slot, who got an error and how many are running.
 */
#include <APIServerKit/models/SlotLease.hpp>

#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace APIServerKit;
using namespace std::chrono_literals;

namespace {

// Runs a task on the global executor and blocks for its result, so plain test code can read the
// queue's counts.
template <class T>
T now(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// Gives up after 500 tries of 10 ms, about five seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A request waiting for a slot on its own thread.
struct Waiter {
  std::shared_ptr<http::Cancellation> cancellation = std::make_shared<http::Cancellation>();
  std::promise<std::unique_ptr<SlotLease>> result;
  std::future<std::unique_ptr<SlotLease>> lease = result.get_future();
  // Declared last, so the promise and the cancellation exist before the thread starts using them.
  std::thread thread;

  explicit Waiter(const EngineKit::RequestQueue& queue)
      : thread([this, queue] {
          try {
            result.set_value(SlotLease::acquire(queue, cancellation));
          } catch (...) {
            result.set_exception(std::current_exception());
          }
        }) {}
  // Blocks until `acquire` has returned, so every waiter must be granted or cancelled before its
  // scope ends.
  ~Waiter() { thread.join(); }
};

}  // namespace

TEST(SlotLease, FirstInFirstOutWithACancelledWaiter) {
  EngineKit::RequestQueue queue(1);
  auto holder = SlotLease::acquire(queue);
  Waiter second(queue);
  // The second must be queued before the third starts, or their order would be left to chance.
  ASSERT_TRUE(eventually([&] { return now(queue.waiting()) == 1; }));
  Waiter third(queue);
  ASSERT_TRUE(eventually([&] { return now(queue.waiting()) == 2; }));

  second.cancellation->cancel();  // the client went away
  EXPECT_THROW(second.lease.get(), conc::CancellationError);
  // A cancelled waiter leaves the line without freeing the holder's slot.
  EXPECT_EQ(third.lease.wait_for(100ms), std::future_status::timeout);
  holder->release();
  auto lease = third.lease.get();
  EXPECT_EQ(now(queue.running()), 1);
  lease->release();
  EXPECT_EQ(now(queue.running()), 0);
}

TEST(SlotLease, UnloadFailsEveryWaiterButNotTheHolder) {
  EngineKit::RequestQueue queue(1);
  auto holder = SlotLease::acquire(queue);
  Waiter a(queue), b(queue);
  ASSERT_TRUE(eventually([&] { return now(queue.waiting()) == 2; }));
  now(queue.cancelAll());
  EXPECT_THROW(a.lease.get(), conc::CancellationError);
  EXPECT_THROW(b.lease.get(), conc::CancellationError);
  EXPECT_EQ(now(queue.running()), 1);
  holder->release();
  EXPECT_EQ(now(queue.running()), 0);
}

TEST(SlotLease, ReleasedOnceAndDroppedLeasesFreeTheirSlot) {
  EngineKit::RequestQueue queue(2);
  auto a = SlotLease::acquire(queue);
  auto b = SlotLease::acquire(queue);
  EXPECT_EQ(now(queue.running()), 2);
  a->release();
  a->release();
  a.reset();  // released already: nothing more
  EXPECT_EQ(now(queue.running()), 1);
  b.reset();  // never released: the destructor gives the slot back
  // Polled, because the slot may come back only some time after the destructor has run.
  EXPECT_TRUE(eventually([&] { return now(queue.running()) == 0; }));

  // Releases racing from two threads count once.
  auto c = SlotLease::acquire(queue);
  auto d = SlotLease::acquire(queue);
  std::thread t1([&] { c->release(); }), t2([&] { c->release(); });
  t1.join();
  t2.join();
  // Two were running; had both releases counted, this would be 0.
  EXPECT_EQ(now(queue.running()), 1);
  d->release();
}
