/*
 * Checks sleeps and timers against a clock that the test moves by hand, plus one short sleep on
 * the system clock. Work on the MainExecutor runs when the test drives it, so a test alternates
 * advance(), which makes timers due, with runUntilIdle(), which lets the woken work go on.
 * Cancelled sleeps must throw and leave no timer pending.
 */
#include <conc/MainExecutor.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <conc/Timer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

conc::Task<void> sleepThenRecord(conc::ManualClock& clock, conc::Duration d, std::string name,
                                 std::vector<std::string>& log) {
  // A cancelled sleep throws here, so the name is logged only after a full sleep.
  co_await conc::sleepFor(d, clock);
  log.push_back(name);
}

TEST(Sleep, WakesOnlyWhenTheManualClockReachesTheDeadlineInDeadlineOrder) {
  conc::MainExecutor main;
  conc::ManualClock clock(conc::Instant{});
  std::vector<std::string> log;
  // The later deadline is spawned first, so the order in the log has to come from the deadlines
  // and not from the spawning.
  auto late = conc::spawn(main, sleepThenRecord(clock, 30s, "late", log));
  auto early = conc::spawn(main, sleepThenRecord(clock, 10s, "early", log));
  main.runUntilIdle();
  EXPECT_EQ(clock.pendingTimers(), 2u);

  clock.advance(9s);
  main.runUntilIdle();
  EXPECT_TRUE(log.empty());

  // 9 s + 25 s = 34 s, which is past both the 10 s and the 30 s deadline.
  clock.advance(25s);  // both fall due at once
  main.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(early.isDone() && late.isDone());
}

TEST(ManualClock, FiresDueTimersInDeadlineOrderWithNowAtEachDeadline) {
  conc::ManualClock clock(conc::Instant{});
  std::vector<long> firedAt;
  auto record = [&] { firedAt.push_back((clock.now() - conc::Instant{}) / 1s); };
  clock.schedule(conc::Instant{} + 20s, record);
  // During a callback now() is that timer's deadline, 5 s, and not the target of 15 s, so the
  // nested timer is set for 10 s and still fires in this advance.
  clock.schedule(conc::Instant{} + 5s, [&] {
    record();
    clock.schedule(clock.now() + 5s, record);  // due within the same advance
  });
  auto cancelled = clock.schedule(conc::Instant{} + 7s, record);
  EXPECT_TRUE(clock.cancel(cancelled));
  EXPECT_FALSE(clock.cancel(cancelled));
  clock.advance(15s);
  EXPECT_EQ(firedAt, (std::vector<long>{5, 10}));
  EXPECT_EQ(clock.now(), conc::Instant{} + 15s);
  // The timer at 20 s is the one left; the one at 7 s was cancelled.
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(Sleep, ACancelledTaskDoesNotSleep) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::vector<std::string> log;
  auto h = conc::spawn(main, sleepThenRecord(clock, 10s, "x", log));
  // Cancelled before main has run the task, so the coroutine reaches its sleep already cancelled
  // and sets no timer.
  h.cancel();
  main.runUntilIdle();
  EXPECT_THROW(h.get(), conc::CancellationError);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Sleep, CancellationEndsASleepAtOnceAndRemovesItsTimer) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::vector<std::string> log;
  auto h = conc::spawn(main, sleepThenRecord(clock, 10s, "x", log));
  // Lets the task reach its sleep first, so that the cancel has a pending timer to remove.
  main.runUntilIdle();
  ASSERT_EQ(clock.pendingTimers(), 1u);
  h.cancel();
  main.runUntilIdle();
  EXPECT_THROW(h.get(), conc::CancellationError);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_TRUE(log.empty());
}

conc::Task<bool> shortRealSleep() {
  auto before = conc::systemClock().now();
  co_await conc::sleepFor(5ms);
  co_return conc::systemClock().now() - before >= 5ms;
}

TEST(Sleep, SystemClockSleepLastsAtLeastItsDuration) {
  conc::ThreadPool pool(1);
  EXPECT_TRUE(conc::spawn(pool, shortRealSleep()).get());
}

TEST(Timer, RepeatingTimerFiresOncePerIntervalUntilCancelled) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  int fired = 0;
  conc::Timer timer(
      main, 10s, [&] { ++fired; }, conc::Timer::Repeat::repeating, clock);
  // Drains main before the clock moves, so that whatever the timer posted there on construction
  // has already run.
  main.runUntilIdle();
  for (int i = 0; i < 3; ++i) {
    clock.advance(10s);
    main.runUntilIdle();
  }
  EXPECT_EQ(fired, 3);
  // Now at 35 s, short of the fourth deadline at 40 s.
  clock.advance(5s);
  main.runUntilIdle();
  EXPECT_EQ(fired, 3);
  timer.cancel();
  main.runUntilIdle();
  clock.advance(1h);
  main.runUntilIdle();
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(timer.isFinished());
}

TEST(Timer, OneShotTimerFiresOnce) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  int fired = 0;
  conc::Timer timer(
      main, 1s, [&] { ++fired; }, conc::Timer::Repeat::once, clock);
  main.runUntilIdle();
  // Five intervals pass in one step, yet a one-shot timer may fire just once.
  clock.advance(5s);
  main.runUntilIdle();
  clock.advance(5s);
  main.runUntilIdle();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(timer.isFinished());
}

}  // namespace
