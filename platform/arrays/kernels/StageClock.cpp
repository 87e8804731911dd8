/*
 * Accounts for thread time per stage while a measurement runs. Scopes form a per-thread chain
 * through innermost and add their own time to callerNanos, workers add theirs to workerNanos, and
 * stopStageClock merges both into a StageTimes.
 */
#include <arrays/kernels/StageClock.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <atomic>
#include <time.h>

namespace arrays::kernels {
namespace {

std::atomic<bool> running{false};
std::atomic<std::int64_t> started{0};
// Exclusive time of the marked scopes of the threads that run the model, and
// the workers' time on jobs, per stage.
std::array<std::atomic<std::int64_t>, kStageCount> callerNanos{};
std::array<std::atomic<std::int64_t>, kStageCount> workerNanos{};

thread_local Stage current = Stage::other;
thread_local StageScope* innermost = nullptr;

}  // namespace

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::other: return "other";
    case Stage::projection: return "projections";
    case Stage::attention: return "attention";
    case Stage::elementwise: return "norms, element-wise";
    case Stage::sampling: return "sampling";
    case Stage::barrier: return "barriers";
  }
  return "?";
}

double StageTimes::idle() const {
  double counted = 0;
  for (double s : seconds) counted += s;
  // With 4 threads, 10 s of wall time and 31 s counted, 9 s were idle.
  const double idle = double(threads) * wall - counted;
  return idle > 0 ? idle : 0;
}

std::int64_t stageClockNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool stageClockRunning() { return running.load(std::memory_order_relaxed); }

void startStageClock() {
  for (auto& n : callerNanos) n.store(0);
  for (auto& n : workerNanos) n.store(0);
  started.store(stageClockNow());
  // Set last, since time counted before the counters are cleared would be erased.
  running.store(true);
}

StageTimes stopStageClock() {
  running.store(false);
  StageTimes t;
  t.wall = double(stageClockNow() - started.load()) * 1e-9;
  t.threads = threadCount();
  double marked = 0;
  for (std::size_t s = 0; s < kStageCount; ++s) {
    const double caller = double(callerNanos[s].load()) * 1e-9;
    marked += caller;
    t.callerSeconds[s] = caller;
    t.seconds[s] = caller + double(workerNanos[s].load()) * 1e-9;
  }
  // Caller time outside any scope goes to other: 10 s of wall time with 7 s marked adds 3 s.
  const double unmarked = t.wall > marked ? t.wall - marked : 0;
  t.callerSeconds[std::size_t(Stage::other)] += unmarked;
  t.seconds[std::size_t(Stage::other)] += unmarked;
  return t;
}

Stage currentStage() { return current; }

StageScope::StageScope(Stage stage) {
  if (!running.load(std::memory_order_relaxed)) return;
  // A scope refused here stays inactive, so its time remains with the enclosing stage.
  if (stage != Stage::barrier && current != Stage::other) return;
  active_ = true;
  previous_ = current;
  parent_ = innermost;
  current = stage;
  innermost = this;
  start_ = stageClockNow();
}

StageScope::~StageScope() {
  // Tests active_ rather than running, so a scope still restores the thread's state if the clock
  // stopped meanwhile.
  if (!active_) return;
  const std::int64_t elapsed = stageClockNow() - start_;
  // Only exclusive time is added: a 10 ms projection holding a 3 ms barrier counts 7 ms, and the
  // barrier 3 ms. Inner scopes have already restored current, so it names this scope's stage.
  callerNanos[std::size_t(current)].fetch_add(elapsed - nested_, std::memory_order_relaxed);
  if (parent_) parent_->nested_ += elapsed;
  current = previous_;
  innermost = parent_;
}

void addWorkerTime(Stage stage, std::int64_t nanoseconds) {
  // Relaxed order is enough for a sum that guards no other data.
  workerNanos[std::size_t(stage)].fetch_add(nanoseconds, std::memory_order_relaxed);
}

}  // namespace arrays::kernels
