/*
 * Checks how tasks carry values, errors, cancellation and task-local bindings through chains of
 * awaits and spawned children. A test spawns a coroutine on a pool and blocks on the handle's
 * get(), which returns the value or rethrows the error. In the cancellation tests a ManualClock
 * that is not advanced keeps sleepers asleep, and waitForPendingTimers(1) tells the test that the
 * sleep has begun before it cancels.
 */
#include <conc/Continuation.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/TaskLocal.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

conc::Task<int> leaf(int x) {
  if (x < 0) throw std::invalid_argument("negative");
  co_return x * 2;
}

conc::Task<int> sumOfLeaves(int n) {
  int total = 0;
  // For n = 4 the leaves give 0 + 2 + 4 + 6 = 12.
  for (int i = 0; i < n; ++i) total += co_await leaf(i);
  co_return total;
}

TEST(Task, AwaitedTasksGiveTheirValuesAndErrors) {
  conc::ThreadPool pool(2);
  EXPECT_EQ(conc::spawn(pool, sumOfLeaves(4)).get(), 12);
  EXPECT_THROW(conc::spawn(pool, leaf(-1)).get(), std::invalid_argument);
}

conc::Task<int> one() { co_return 1; }

conc::Task<long> countOnes(long n) {
  long total = 0;
  // one() finishes without suspending, so if each await left a frame on the stack, 300000 of them
  // would be likely to overflow it.
  for (long i = 0; i < n; ++i) total += co_await one();
  co_return total;
}

TEST(Task, ManySynchronousAwaitsDoNotGrowTheStack) {
  conc::ThreadPool pool(1);
  EXPECT_EQ(conc::spawn(pool, countOnes(300000)).get(), 300000);
}

conc::Task<void> throwsInVoid() {
  // With a cancelled token this throws CancellationError before "boom" is reached, which the test
  // with a cancelled parent token relies on.
  co_await conc::checkCancellation();
  throw std::runtime_error("boom");
}

TEST(Task, VoidTaskErrorReachesTheHandle) {
  conc::ThreadPool pool(1);
  auto h = conc::spawn(pool, throwsInVoid());
  EXPECT_THROW(h.get(), std::runtime_error);
  EXPECT_TRUE(h.isDone());
}

// --- cancellation of a task tree -------------------------------------------

conc::Task<std::string> sleeper(conc::ManualClock& clock) {
  try {
    co_await conc::sleepFor(1h, clock);
    co_return "woke";
  } catch (const conc::CancellationError&) {
    // Turns cancellation into an ordinary result, so whoever awaits this task gets a string and no
    // exception.
    co_return "cancelled";
  }
}

conc::Task<int> quickChild() { co_return 5; }

// Hands the child handles to the test, which looks at them after the parent has ended with an
// exception.
struct TreeResult {
  conc::TaskHandle<std::string> sleeping;
  conc::TaskHandle<int> finished;
};

conc::Task<void> parent(conc::Executor& ex, conc::ManualClock& clock, std::optional<TreeResult>& out) {
  auto finished = co_await conc::spawnChild(ex, quickChild());
  // Awaited before the sleeper is spawned, so this child is surely finished when the cancel comes.
  EXPECT_EQ(co_await finished, 5);
  auto sleeping = co_await conc::spawnChild(ex, sleeper(clock));
  // Published before the await below, because the parent leaves by an exception and has no result
  // to return.
  out.emplace(TreeResult{sleeping, finished});
  EXPECT_EQ(co_await sleeping, "cancelled");
  co_await conc::checkCancellation();  // the parent itself sees it too
  ADD_FAILURE() << "checkCancellation did not throw";
}

TEST(Cancellation, CancellingAParentReachesRunningChildrenButNotFinishedOnes) {
  conc::ThreadPool pool(2);
  conc::ManualClock clock;
  std::optional<TreeResult> tree;
  auto p = conc::spawn(pool, parent(pool, clock, tree));
  clock.waitForPendingTimers(1);  // the sleeping child is asleep
  p.cancel();
  // get() returns only when the parent has ended, so reading tree afterwards cannot race with its
  // emplace().
  EXPECT_THROW(p.get(), conc::CancellationError);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->sleeping.isCancelled());
  EXPECT_EQ(tree->sleeping.get(), "cancelled");
  EXPECT_FALSE(tree->finished.isCancelled());
  EXPECT_EQ(tree->finished.get(), 5);
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the cancelled sleep took its timer away
}

conc::Task<std::string> middle(conc::Executor& ex, conc::ManualClock& clock) {
  // Spawned as a child, so cancelling the outer handle has to pass through this task to reach the
  // sleeper.
  auto grandchild = co_await conc::spawnChild(ex, sleeper(clock));
  co_return co_await grandchild;
}

TEST(Cancellation, ReachesGrandchildren) {
  conc::ThreadPool pool(2);
  conc::ManualClock clock;
  auto h = conc::spawn(pool, middle(pool, clock));
  clock.waitForPendingTimers(1);
  h.cancel();
  EXPECT_EQ(h.get(), "cancelled");
}

TEST(Cancellation, ChildOfACancelledParentStartsCancelled) {
  conc::CancellationToken parentToken;
  parentToken.cancel();
  conc::ThreadPool pool(1);
  // The task starts with a token that is already cancelled, so the expected error is the
  // cancellation and not the runtime_error.
  auto h = conc::spawn(pool, throwsInVoid(), parentToken);
  EXPECT_THROW(h.get(), conc::CancellationError);
}

TEST(Cancellation, ChildCancellationDoesNotReachTheParent) {
  conc::CancellationToken parentToken;
  auto child = parentToken.makeChild();
  child.cancel();
  EXPECT_FALSE(parentToken.isCancelled());
}

TEST(Cancellation, HandlersRunOnceAndNotAfterTheirRegistrationIsGone) {
  conc::CancellationToken token;
  int kept = 0, removed = 0;
  // The returned registration must stay alive for the handler to stay registered; the one below is
  // destroyed with its block and never runs.
  auto keep = token.onCancel([&] { ++kept; });
  {
    auto gone = token.onCancel([&] { ++removed; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto afterwards = token.onCancel([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
}

// --- one-shot continuations -------------------------------------------------

conc::Task<int> awaitResumedFromThread(std::thread& t) {
  co_return co_await conc::withContinuation<int>([&](conc::Resumer<int> r) {
    // The resumer is captured by value because the thread goes on using it after this callback has
    // returned.
    t = std::thread([r] {
      EXPECT_TRUE(r.resume(41));
      EXPECT_FALSE(r.resume(99));  // a continuation resumes once
    });
  });
}

TEST(Continuation, ResumesTheTaskOnItsExecutorWithTheValueGivenFirst) {
  conc::ThreadPool pool(1);
  std::thread t;
  EXPECT_EQ(conc::spawn(pool, awaitResumedFromThread(t)).get(), 41);
  // The thread still has its second resume() to try after the first one has let get() return.
  t.join();
}

conc::Task<void> dropResumer() {
  // The resumer is dropped without being used, which must fail the waiting task rather than leave
  // it suspended forever.
  co_await conc::withContinuation([](conc::Resumer<> r) { (void)r; });
}

conc::Task<void> failResumer() {
  co_await conc::withContinuation([](conc::Resumer<> r) { r.fail(std::make_exception_ptr(std::out_of_range("x"))); });
}

TEST(Continuation, ADroppedOrFailedContinuationFailsTheTask) {
  conc::ThreadPool pool(1);
  EXPECT_THROW(conc::spawn(pool, dropResumer()).get(), conc::BrokenContinuation);
  EXPECT_THROW(conc::spawn(pool, failResumer()).get(), std::out_of_range);
}

}  // namespace

namespace {

conc::TaskLocal<std::string> boundName;

conc::Task<std::string> nameSeenHere() {
  // Gives a null pointer when no binding is in force, which is reported as "none".
  auto name = co_await boundName.current();
  co_return name ? *name : std::string("none");
}

// Awaits a task that reads the binding after hopping to the pool.
conc::Task<std::string> nameSeenAfterAHop(conc::Executor& pool) {
  // The task may go on in another thread after the hop, so a binding tied to a thread would be
  // lost here.
  co_await conc::hopTo(pool);
  co_return co_await nameSeenHere();
}

}  // namespace

TEST(TaskLocal, ABindingReachesTheTasksItAwaitsAndNoOtherTask) {
  conc::ThreadPool pool(4);
  EXPECT_EQ(conc::spawn(pool, nameSeenHere()).get(), "none");
  auto bound = [&](std::string name) {
    return boundName.withValue(std::make_shared<std::string>(std::move(name)), nameSeenAfterAHop(pool));
  };
  // Many tasks at once, each with its own binding.
  std::vector<conc::TaskHandle<std::string>> handles;
  // All sixteen tasks are spawned before a result is read, so their bindings coexist on four
  // threads.
  for (int i = 0; i < 16; ++i) handles.push_back(conc::spawn(pool, bound("task " + std::to_string(i))));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(handles[i].get(), "task " + std::to_string(i));

  // An inner binding shadows the outer one for its body only.
  auto nested = [&]() -> conc::Task<std::string> {
    std::string inner = co_await boundName.withValue(std::make_shared<std::string>("inner"), nameSeenHere());
    // The inner binding ended with the task awaited above, so this read finds "outer" again.
    std::string outer = co_await nameSeenHere();
    co_return inner + "/" + outer;
  };
  EXPECT_EQ(conc::spawn(pool, boundName.withValue(std::make_shared<std::string>("outer"), nested())).get(),
            "inner/outer");
}
