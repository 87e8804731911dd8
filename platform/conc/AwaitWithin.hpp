// Waiting for a spawned task with a time limit: `co_await awaitWithin(handle,
// limit, clock)` resumes when the task ends or when `limit` has passed on
// `clock`, whichever comes first, and tells which. The task itself is left
// alone either way.
#pragma once

#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

namespace conc {

// True when the task ended within the limit.
template <class T>
Task<bool> awaitWithin(TaskHandle<T> handle, Duration limit, Clock& clock) {
  co_return co_await withContinuation<bool>([&](Resumer<bool> resumer) {
    const TimerId timer = clock.schedule(clock.now() + limit, [resumer] { resumer.resume(false); });
    handle.onComplete([resumer, &clock, timer] {
      if (resumer.resume(true)) clock.cancel(timer);
    });
  });
}

}  // namespace conc
