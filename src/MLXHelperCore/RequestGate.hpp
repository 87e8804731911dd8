// The single permit for the model's heavy work: at most one generation or
// embedding runs at a time. Waiters are served first in, first out; a waiter
// whose task is cancelled leaves the queue with conc::CancellationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <conc/CancellationToken.hpp>
#include <conc/Continuation.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include "MLXHelperCore/GenerationBackend.hpp"

namespace MLXHelperCore {

// An actor: its state is touched only by jobs on its own serial executor.
// Held by shared ownership, because a cancellation may reach it after the
// waiter that caused it has gone.
class RequestGate : public std::enable_shared_from_this<RequestGate> {
 public:
  static std::shared_ptr<RequestGate> make();

  conc::Task<bool> isBusy();
  conc::Task<std::size_t> waiting();
  // Returns once the caller holds the permit. A task that is already
  // cancelled still takes a free permit; it fails only when it would wait.
  conc::Task<void> acquire();
  // Hands the permit to the oldest waiter, or frees it.
  conc::Task<void> release();

  // Blocking forms for plain threads (the HTTP handlers). `token` cancels
  // the wait: the caller then leaves the queue and CancellationError is thrown.
  void acquireBlocking(const conc::CancellationToken& token = {});
  void releaseBlocking();
  bool isBusyNow();
  std::size_t waitingNow();

  // Runs `body` while holding the permit, which is released on every path.
  template <class Body>
  auto withPermit(Body body, const conc::CancellationToken& token = {}) -> std::invoke_result_t<Body&> {
    acquireBlocking(token);
    Releaser releaser{this};
    return body();
  }

  // Holds the permit for one generation from start to end: calls the
  // backend's generate (a failure becomes a stream that fails with it), runs
  // `body` with the event stream, stops the generation and waits for it to
  // end, and only then releases the permit, so the next request never
  // overlaps it. A cancelled token stops the generation, which ends the
  // body's reading; the next request may start at once.
  template <class Body>
  auto withGeneration(const GenerationBackend::Prepared& prepared, GenerationBackend& backend, Body body,
                      const conc::CancellationToken& token = {})
      -> std::invoke_result_t<Body&, GenerationEventStream&> {
    acquireBlocking(token);
    Releaser releaser{this};
    std::shared_ptr<GenerationHandle> handle;
    try {
      handle = std::make_shared<GenerationHandle>(backend.generate(prepared));
    } catch (...) {
      handle = std::make_shared<GenerationHandle>(GenerationHandle::failed(std::current_exception()));
    }
    Stopper stopper{handle, token};
    return body(handle->events());
  }

 private:
  RequestGate() = default;

  struct Waiter {
    std::uint64_t id;
    conc::Resumer<> resumer;
  };

  struct Releaser {
    RequestGate* gate;
    ~Releaser() { gate->releaseBlocking(); }
  };

  // Stops the generation when the token is cancelled (off the cancelling
  // thread, which must not block) and, on leaving, stops it and waits.
  struct Stopper {
    Stopper(std::shared_ptr<GenerationHandle> handle, const conc::CancellationToken& token);
    ~Stopper();
    std::shared_ptr<GenerationHandle> handle;
    conc::CancellationToken::Registration registration;
  };

  conc::Task<void> cancelWaiter(std::uint64_t id);
  // Holds the gate through its own parameter: the cancellation handler that
  // starts it (and its reference) is gone before the task runs.
  static conc::Task<void> cancelKeepingGate(std::shared_ptr<RequestGate> gate, std::uint64_t id);

  conc::SerialExecutor executor_;
  bool busy_ = false;
  std::uint64_t nextID_ = 1;
  std::deque<Waiter> waiters_;
};

}  // namespace MLXHelperCore
