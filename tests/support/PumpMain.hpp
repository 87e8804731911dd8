// Runs a test's manual main executor until a condition holds.
#pragma once

#include <chrono>
#include <thread>

#include <conc/MainExecutor.hpp>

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

}  // namespace TestSupport
