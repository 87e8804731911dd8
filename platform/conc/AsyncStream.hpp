// A producer/consumer stream for one consumer. Producers hold a Continuation
// (copyable, usable from any thread) and yield values, then finish the stream
// normally or with an error; the consumer reads with
//     while (auto value = co_await stream.next()) { ... }
// Values that arrive while nobody waits are buffered by the stream's policy.
// The termination handler runs once, when the producer finishes or when the
// consumer's side ends (the stream is destroyed or the reading task is
// cancelled), so a producer task can be cancelled when nobody reads any more.
#pragma once

#include <conc/Task.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace conc {

struct Buffering {
  enum class Kind { unbounded, newest, oldest };
  Kind kind = Kind::unbounded;
  std::size_t limit = 0;

  static Buffering unbounded() { return {Kind::unbounded, 0}; }
  // Keeps the `n` newest values; a new value pushes out the oldest one.
  static Buffering newest(std::size_t n) { return {Kind::newest, n}; }
  // Keeps the `n` oldest values; a new value is dropped when the buffer is full.
  static Buffering oldest(std::size_t n) { return {Kind::oldest, n}; }
};

enum class Termination { finished, cancelled };
enum class YieldResult { enqueued, dropped, terminated };

namespace detail {

template <class T>
struct StreamState {
  std::mutex mutex;
  Buffering buffering;
  std::deque<T> buffer;
  bool finished = false;    // no value will be added
  bool terminated = false;  // the termination handler has been called
  Termination termination = Termination::finished;
  std::exception_ptr error;  // delivered once, after the buffer
  std::function<void(Termination)> onTermination;

  // The suspended consumer, if any, and where its answer goes.
  std::coroutine_handle<> waiter;
  Executor* waiterExecutor = nullptr;
  std::optional<T>* waiterSlot = nullptr;
  std::exception_ptr* waiterError = nullptr;

  // Call with the lock held; gives what has to run once it is released.
  std::function<void(Termination)> takeHandlerLocked(Termination why) {
    if (terminated) return {};
    terminated = true;
    termination = why;
    return std::move(onTermination);
  }

  std::coroutine_handle<> takeWaiterLocked() {
    auto h = std::exchange(waiter, {});
    waiterSlot = nullptr;
    waiterError = nullptr;
    return h;
  }

  YieldResult yield(T value) {
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    {
      std::lock_guard lock(mutex);
      if (finished) return YieldResult::terminated;
      if (waiter) {
        waiterSlot->emplace(std::move(value));
        ex = waiterExecutor;
        h = takeWaiterLocked();
      } else {
        switch (buffering.kind) {
          case Buffering::Kind::unbounded: buffer.push_back(std::move(value)); break;
          case Buffering::Kind::newest:
            if (buffering.limit == 0) return YieldResult::dropped;
            if (buffer.size() >= buffering.limit) {
              buffer.pop_front();
              buffer.push_back(std::move(value));
              return YieldResult::dropped;
            }
            buffer.push_back(std::move(value));
            break;
          case Buffering::Kind::oldest:
            if (buffer.size() >= buffering.limit) return YieldResult::dropped;
            buffer.push_back(std::move(value));
            break;
        }
        return YieldResult::enqueued;
      }
    }
    resumeOn(ex, h);
    return YieldResult::enqueued;
  }

  void finish(std::exception_ptr e) {
    std::function<void(Termination)> handler;
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      handler = takeHandlerLocked(Termination::finished);
      if (waiter) {  // a waiting consumer means the buffer is empty
        *waiterError = std::move(e);
        ex = waiterExecutor;
        h = takeWaiterLocked();
      } else {
        error = std::move(e);
      }
    }
    if (handler) handler(Termination::finished);
    if (h) resumeOn(ex, h);
  }

  // The consumer's side has ended: drop what is buffered, refuse new values.
  void cancel() {
    std::function<void(Termination)> handler;
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    {
      std::lock_guard lock(mutex);
      finished = true;
      buffer.clear();
      error = nullptr;
      handler = takeHandlerLocked(Termination::cancelled);
      if (waiter) {
        ex = waiterExecutor;
        h = takeWaiterLocked();
      }
    }
    if (handler) handler(Termination::cancelled);
    if (h) resumeOn(ex, h);
  }

  void setOnTermination(std::function<void(Termination)> handler) {
    std::optional<Termination> already;
    {
      std::lock_guard lock(mutex);
      if (!terminated) {
        onTermination = std::move(handler);
        return;
      }
      already = termination;
    }
    // Set after the end: run it now so the producer's clean-up is never lost.
    if (handler) handler(*already);
  }
};

// Finishes the stream when the last copy of a Continuation is gone, so that a
// consumer never waits for a producer that no longer exists.
template <class T>
struct ProducerCore {
  std::shared_ptr<StreamState<T>> state;
  ~ProducerCore() { state->finish(nullptr); }
};

}  // namespace detail

template <class T>
class AsyncStream {
 public:
  class Continuation {
   public:
    YieldResult yield(T value) const { return core_->state->yield(std::move(value)); }
    void finish() const { core_->state->finish(nullptr); }
    void finish(std::exception_ptr error) const { core_->state->finish(std::move(error)); }
    void onTermination(std::function<void(Termination)> handler) const {
      core_->state->setOnTermination(std::move(handler));
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<detail::StreamState<T>> state)
        : core_(std::make_shared<detail::ProducerCore<T>>(std::move(state))) {}
    std::shared_ptr<detail::ProducerCore<T>> core_;
  };

  struct Pair;
  static Pair make(Buffering buffering = Buffering::unbounded()) {
    auto state = std::make_shared<detail::StreamState<T>>();
    state->buffering = buffering;
    return Pair{AsyncStream(state), Continuation(state)};
  }

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      if (state_) state_->cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() {
    if (state_) state_->cancel();
  }

  // Ends the stream from the consumer's side.
  void cancel() { state_->cancel(); }

  struct NextAwaiter {
    std::shared_ptr<detail::StreamState<T>> state;
    std::optional<T> slot;
    std::exception_ptr error;
    CancellationToken::Registration registration;

    bool await_ready() noexcept { return false; }

    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      auto& token = h.promise().token;
      if (token.isCancelled()) {
        state->cancel();
        return false;
      }
      if (takeReady()) return false;
      // Registered before the consumer is queued: a cancellation in
      // between ends the stream and is seen below.
      registration = token.onCancel([s = state] { s->cancel(); });
      // Once the waiter is published another thread may resume the
      // frame (and destroy this awaiter), so keep the state alive here.
      auto keep = state;
      std::lock_guard lock(keep->mutex);
      if (takeReadyLocked()) return false;
      if (keep->waiter) throw std::logic_error("an AsyncStream has one consumer at a time");
      keep->waiter = h;
      keep->waiterExecutor = h.promise().executor;
      keep->waiterSlot = &slot;
      keep->waiterError = &error;
      return true;
    }

    std::optional<T> await_resume() {
      registration.reset();
      if (error) std::rethrow_exception(error);
      return std::move(slot);
    }

   private:
    bool takeReady() {
      std::lock_guard lock(state->mutex);
      return takeReadyLocked();
    }
    bool takeReadyLocked() {
      if (!state->buffer.empty()) {
        slot.emplace(std::move(state->buffer.front()));
        state->buffer.pop_front();
        return true;
      }
      if (state->finished) {
        error = std::exchange(state->error, nullptr);
        return true;
      }
      return false;
    }
  };

  // The next value; nothing once the stream has ended; the producer's error
  // (once) when it finished with one.
  NextAwaiter next() { return NextAwaiter{state_, std::nullopt, nullptr, {}}; }

 private:
  explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
struct AsyncStream<T>::Pair {
  AsyncStream<T> stream;
  Continuation continuation;
};

}  // namespace conc
