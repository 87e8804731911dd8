// Waiting for a started task whose outcome the waiter does not use: its error,
// or its cancellation, ends the wait like a success.
#pragma once

#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

namespace Orvane {

template <class T>
conc::Task<void> awaitQuietly(conc::TaskHandle<T> handle) {
  try {
    co_await handle;
  } catch (...) {}
}

}  // namespace Orvane
