// An actor built from the kit the way the application's actors are built: its
// state is touched only on its serial executor, its waiters are one-shot
// continuations, and a cancelled waiter leaves the queue through a task that
// hops onto the actor.
#include <conc/Continuation.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shared ownership: a cancellation task may reach the actor after its last
// caller has gone.
class Permit : public std::enable_shared_from_this<Permit> {
 public:
  explicit Permit(conc::Executor& target) : executor_(target) {}

  conc::Task<void> acquire() {
    co_await conc::hopTo(executor_);
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    auto token = co_await conc::currentToken();
    auto id = nextId_++;
    auto registration = token.onCancel([self = shared_from_this(), id] {
      // Runs on any thread: only start a task that enters the actor.
      conc::spawn(conc::globalExecutor(), self->cancelWaiter(id));
    });
    co_await conc::withContinuation([&](conc::Resumer<> resumer) {
      EXPECT_TRUE(executor_.isCurrent());
      if (token.isCancelled()) {
        resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
        return;
      }
      waiters_.push_back({id, resumer});
    });
  }

  conc::Task<void> release() {
    co_await conc::hopTo(executor_);
    if (waiters_.empty()) {
      busy_ = false;
      co_return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next.resumer.resume();
  }

  conc::Task<size_t> waiting() {
    co_await conc::hopTo(executor_);
    co_return waiters_.size();
  }

 private:
  struct Waiter {
    int id;
    conc::Resumer<> resumer;
  };

  conc::Task<void> cancelWaiter(int id) {
    co_await conc::hopTo(executor_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        auto resumer = it->resumer;
        waiters_.erase(it);
        resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
        co_return;
      }
    }
  }

  conc::SerialExecutor executor_;
  bool busy_ = false;
  int nextId_ = 1;
  std::deque<Waiter> waiters_;
};

conc::Task<void> takeAndLog(Permit& permit, std::string name, std::vector<std::string>& log) {
  try {
    co_await permit.acquire();
    log.push_back(name);
  } catch (const conc::CancellationError&) {
    log.push_back(name + " cancelled");
  }
}

TEST(Actor, WaitersAreServedFirstInFirstOutAndACancelledOneLeavesTheQueue) {
  conc::MainExecutor main;
  // The actor's serial executor runs on the main loop here.
  auto permitOwner = std::make_shared<Permit>(main);
  auto& permit = *permitOwner;
  std::vector<std::string> log;

  auto first = conc::spawn(main, takeAndLog(permit, "first", log));
  main.runUntilIdle();
  auto a = conc::spawn(main, takeAndLog(permit, "A", log));
  main.runUntilIdle();
  auto b = conc::spawn(main, takeAndLog(permit, "B", log));
  main.runUntilIdle();
  auto c = conc::spawn(main, takeAndLog(permit, "C", log));
  main.runUntilIdle();
  EXPECT_EQ(conc::runMain(main, permit.waiting()), 3u);

  b.cancel();
  // The cancel task starts on the global pool and hops onto the actor.
  b.onComplete([&] { main.stop(); });
  main.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "B cancelled"}));
  EXPECT_EQ(conc::runMain(main, permit.waiting()), 2u);

  conc::runMain(main, permit.release());
  main.runUntilIdle();
  conc::runMain(main, permit.release());
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "B cancelled", "A", "C"}));
  EXPECT_TRUE(a.isDone() && c.isDone() && first.isDone());
}

conc::Task<void> cancelledFromTheStart(Permit& permit, std::string& outcome) {
  try {
    co_await permit.acquire();
    outcome = "acquired";
  } catch (const conc::CancellationError&) {
    outcome = "cancelled";
  }
}

TEST(Actor, ACancelledTaskGetsAFreePermitButNeverQueues) {
  conc::ThreadPool pool(2);
  auto permitOwner = std::make_shared<Permit>(conc::globalExecutor());
  auto& permit = *permitOwner;
  std::string outcome;
  conc::CancellationToken cancelled;
  cancelled.cancel();
  conc::spawn(pool, cancelledFromTheStart(permit, outcome), cancelled).get();
  EXPECT_EQ(outcome, "acquired");
  conc::spawn(pool, cancelledFromTheStart(permit, outcome), cancelled).get();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(conc::spawn(pool, permit.waiting()).get(), 0u);
}

// Many tasks from many threads increment plain (non-atomic) state by hopping
// onto one serial executor; the sanitizers check that nothing overlaps.
class Counter {
 public:
  explicit Counter(conc::Executor& target) : executor_(target) {}
  conc::Task<int> increment() {
    co_await conc::hopTo(executor_);
    co_return ++value_;
  }

 private:
  conc::SerialExecutor executor_;
  int value_ = 0;
};

conc::Task<void> incrementMany(Counter& counter, int times, conc::Executor& home) {
  for (int i = 0; i < times; ++i) {
    co_await counter.increment();
    // The result comes back on the caller's executor.
    EXPECT_TRUE(home.isCurrent());
  }
}

TEST(Actor, ConcurrentCallersNeverOverlapAndReturnToTheirOwnExecutor) {
  conc::ThreadPool pool(4);
  Counter counter(pool);
  std::vector<conc::TaskHandle<void>> callers;
  for (int i = 0; i < 16; ++i) callers.push_back(conc::spawn(pool, incrementMany(counter, 500, pool)));
  for (auto& c : callers) c.get();
  EXPECT_EQ(conc::spawn(pool, counter.increment()).get(), 16 * 500 + 1);
}

}  // namespace
