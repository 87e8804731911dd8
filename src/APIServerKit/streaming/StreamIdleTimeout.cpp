/*
 * Passes chunks from an upstream callback, run on its own thread, to a reader that pulls them with
 * next(), and gives up when the upstream stays silent for the whole limit. Both sides share one
 * State: the thread queues chunks and finally marks the end, with its exception if there was one,
 * and next() empties the queue before it reports either. Expiry and destruction both cancel the
 * upstream.
 */
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <conc/Clock.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace APIServerKit {

struct RelayedStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;  // unbounded, as the engine's pace sets it
  conc::Instant lastTouch;
  bool finished = false;
  std::exception_ptr error;
  std::chrono::nanoseconds limit{0};
  http::Cancellation cancellation;
};

std::unique_ptr<RelayedStream> StreamIdleTimeout::relay(Upstream upstream, std::chrono::nanoseconds limit) {
  std::unique_ptr<RelayedStream> stream(new RelayedStream());
  auto state = std::make_shared<RelayedStream::State>();
  state->limit = limit;
  state->lastTouch = conc::BootClock::now();
  stream->state_ = state;
  stream->thread_ = std::thread([state, upstream = std::move(upstream)] {
    auto yield = [&](std::string chunk) {
      if (state->cancellation.cancelled()) return false;
      std::lock_guard lock(state->mutex);
      state->lastTouch = conc::BootClock::now();
      state->chunks.push_back(std::move(chunk));
      state->changed.notify_all();
      return true;
    };
    std::exception_ptr error;
    try {
      upstream(yield, state->cancellation);
    } catch (...) {
      // An exception leaving the thread function would end the process, so it is kept for next()
      // to rethrow.
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->error = error;
    state->changed.notify_all();
  });
  return stream;
}

RelayedStream::~RelayedStream() {
  cancel();
  // The join waits until the upstream returns, so an upstream has to heed the cancellation or a
  // false from yield.
  if (thread_.joinable()) thread_.join();
}

void RelayedStream::cancel() {
  state_->cancellation.cancel();
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

std::optional<std::string> RelayedStream::next() {
  std::unique_lock lock(state_->mutex);
  while (true) {
    if (!state_->chunks.empty()) {
      std::string chunk = std::move(state_->chunks.front());
      state_->chunks.pop_front();
      return chunk;
    }
    if (state_->finished) {
      if (state_->error) std::rethrow_exception(state_->error);
      return std::nullopt;
    }
    // A chunk during the wait moves the deadline, so the wait starts over
    // rather than firing.
    const conc::Instant deadline = state_->lastTouch + state_->limit;
    // With a limit of 30 s and the last chunk 10 s old, the wait below lasts at most 20 s.
    const conc::Instant now = conc::BootClock::now();
    if (now >= deadline) {
      // cancel() locks the same mutex, so it must be released first.
      lock.unlock();
      cancel();
      throw StreamIdleTimeout::Expired();
    }
    state_->changed.wait_for(lock, deadline - now);
  }
}

}  // namespace APIServerKit
