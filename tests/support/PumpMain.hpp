// Runs a test's manual main executor until a condition holds.
#pragma once

#include <chrono>
#include <thread>

#include <conc/MainExecutor.hpp>
#include <conc/ThreadPool.hpp>

namespace TestSupport {

// Runs `main` until `done` holds, pausing briefly between rounds so that work
// on other threads can come back to it; false when `limit` passed first.
template <class Pred>
bool pumpUntil(conc::MainExecutor& main, Pred&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    main.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs `main` until the shared pool is idle and `main` has nothing left to
// run, so that no job started by a test comes back to an executor it has
// let go; false when `limit` passed first.
inline bool settle(conc::MainExecutor& main, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // A pool job posts to `main` before it counts as done: once the pool is
  // idle, one more round finds whatever it posted.
  return pumpUntil(main, [&] { return conc::globalExecutorIdle() && main.runUntilIdle() == 0; }, limit);
}

}  // namespace TestSupport
