// Admits requests to one loaded model: at most `slots` holders at a time, the
// others waiting strictly first come, first served. Its state lives on its own
// serial executor; it also remembers when it last admitted or released.
#pragma once

#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace EngineKit {

template <class T>
struct TaskResult;
template <class T>
struct TaskResult<conc::Task<T>> {
  using type = T;
};

class RequestQueue {
 public:
  // A count below 1 gives one slot.
  explicit RequestQueue(std::int64_t slots, conc::Clock& clock = conc::systemClock());

  std::int64_t slots() const { return state_->slots; }
  conc::Task<std::int64_t> outstanding() const;
  conc::Task<std::int64_t> running() const;
  conc::Task<std::int64_t> waiting() const;
  // Absent while anything is held or waiting; else the last activity.
  conc::Task<std::optional<conc::Instant>> idleSince() const;
  conc::Task<conc::Instant> lastActivity() const;

  // Returns holding a slot; conc::CancellationError when the caller's task
  // is cancelled before or while waiting, or the waiter is failed.
  conc::Task<void> acquire() const;
  // Hands the slot to the oldest waiter, else frees it.
  conc::Task<void> release() const;
  // Fails the waiter with that id, if it still waits.
  conc::Task<void> cancel(std::uint64_t id) const;
  // Fails every waiter, oldest first; holders are not touched.
  conc::Task<void> cancelAll() const;

  // Runs `body` (a callable returning a conc::Task<R>) while holding a
  // slot, and gives the slot back whether the body returns or throws.
  template <class Body>
  auto withSlot(Body body) const -> decltype(body()) {
    co_await acquire();
    std::exception_ptr error;
    if constexpr (std::is_same_v<decltype(body()), conc::Task<void>>) {
      try {
        co_await body();
      } catch (...) {
        error = std::current_exception();
      }
      co_await release();
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<typename TaskResult<decltype(body())>::type> result;
      try {
        result.emplace(co_await body());
      } catch (...) {
        error = std::current_exception();
      }
      co_await release();
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }

 private:
  struct Waiter {
    std::uint64_t id;
    conc::Resumer<void> resumer;
  };
  struct State {
    std::int64_t slots = 1;
    std::int64_t running = 0;
    std::deque<Waiter> waiters;
    conc::Instant lastActivity;
    std::uint64_t nextId = 1;
    conc::Clock* clock = nullptr;
    conc::SerialExecutor executor;
    void cancelWaiter(std::uint64_t id);
  };
  std::shared_ptr<State> state_;
};

}  // namespace EngineKit
