// Timing helpers the benchmarks share: wall seconds since a start or of one
// run, and the best wall and thread CPU times of two pieces of work timed
// alternately (other load on a shared machine only ever adds time).
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <utility>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall seconds one run of `work` takes.
template <class Work>
double secondsOf(Work&& work) {
  const auto start = Clock::now();
  work();
  return secondsSince(start);
}

// This thread's CPU time in seconds.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
  double wall = 1e30, cpu = 1e30;  // best of the runs; cpu is this thread's CPU time
};

// Runs `work` once, keeping in `t` the better of its times and those held.
inline void measure(const std::function<void()>& work, Times& t) {
  const double cpu = threadCpuSeconds();
  const auto start = Clock::now();
  work();
  t.wall = std::min(t.wall, secondsSince(start));
  t.cpu = std::min(t.cpu, threadCpuSeconds() - cpu);
}

// Runs each once to warm up, then alternates the two `reps` times; returns
// the two best times.
inline std::pair<Times, Times> timePair(const std::function<void()>& a, const std::function<void()>& b, int reps) {
  a();
  b();
  Times ta, tb;
  for (int i = 0; i < reps; ++i) {
    measure(a, ta);
    measure(b, tb);
  }
  return {ta, tb};
}

}  // namespace benchsupport
