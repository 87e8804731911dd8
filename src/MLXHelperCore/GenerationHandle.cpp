/*
 * Joins a generation's producer to its reader through one shared, locked queue. Sinks append
 * events and end the stream; the reader takes them with next() or is told by a waker that it can.
 * Dropping the stream marks the channel abandoned, which silences later pushes and runs the
 * producer's cancel action if the stream was still open.
 */
#include "MLXHelperCore/GenerationHandle.hpp"

namespace MLXHelperCore {

namespace detail {

struct EventChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<GenerationEvent> events;
  bool ended = false;
  bool abandoned = false;
  std::exception_ptr error;
  std::function<void()> abandonAction;
  // The waker runs under its own lock, so that once the reader has dropped
  // the stream no call of it is running or can start.
  std::mutex wakerMutex;
  std::function<void()> waker;

  // Takes the held channel lock and releases it before notifying, so the waker can call ready()
  // without deadlock and the two locks are never held together here.
  void wake(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    changed.notify_all();
    std::lock_guard guard(wakerMutex);
    if (waker) waker();
  }
};

}  // namespace detail

std::pair<GenerationEventStream, GenerationEventSink> makeGenerationEventStream() {
  auto c = std::make_shared<detail::EventChannel>();
  return {GenerationEventStream(c), GenerationEventSink(c)};
}

void GenerationEventSink::push(GenerationEvent event) const {
  std::unique_lock lock(channel_->mutex);
  if (channel_->ended || channel_->abandoned) return;
  channel_->events.push_back(std::move(event));
  channel_->wake(lock);
}

void GenerationEventSink::finish() const { fail(nullptr); }

void GenerationEventSink::fail(std::exception_ptr error) const {
  std::unique_lock lock(channel_->mutex);
  // The first ending wins, so a later error cannot replace a normal finish.
  if (channel_->ended) return;
  channel_->ended = true;
  channel_->error = std::move(error);
  channel_->wake(lock);
}

bool GenerationEventSink::abandoned() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->abandoned;
}

void GenerationEventSink::onAbandon(std::function<void()> action) const {
  std::unique_lock lock(channel_->mutex);
  // The reader has already gone, so the action runs at once on the caller's thread, after
  // unlocking because it may use the sink.
  if (channel_->abandoned) {
    lock.unlock();
    if (action) action();
    return;
  }
  channel_->abandonAction = std::move(action);
}

GenerationEventStream& GenerationEventStream::operator=(GenerationEventStream&& other) noexcept {
  if (this != &other) {
    abandon();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

GenerationEventStream::~GenerationEventStream() { abandon(); }

void GenerationEventStream::abandon() {
  if (!channel_) return;
  std::function<void()> action;
  {
    // Taking this lock waits for a running waker call to return.
    std::lock_guard guard(channel_->wakerMutex);
    channel_->waker = nullptr;
  }
  {
    std::lock_guard lock(channel_->mutex);
    channel_->abandoned = true;
    channel_->events.clear();
    // A stream that has ended has nothing left to cancel. The action is moved out and run after
    // the lock is released.
    if (!channel_->ended) action = std::move(channel_->abandonAction);
    channel_->abandonAction = nullptr;
  }
  channel_.reset();
  if (action) action();
}

std::optional<GenerationEvent> GenerationEventStream::next() {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->events.empty() || channel_->ended; });
  // Queued events come first, even after the end; only an empty queue reveals the error or the
  // normal end.
  if (!channel_->events.empty()) {
    GenerationEvent e = std::move(channel_->events.front());
    channel_->events.pop_front();
    return e;
  }
  if (channel_->error) std::rethrow_exception(channel_->error);
  return std::nullopt;
}

bool GenerationEventStream::ready() const {
  std::lock_guard lock(channel_->mutex);
  return !channel_->events.empty() || channel_->ended;
}

void GenerationEventStream::setWaker(std::function<void()> waker) {
  {
    std::lock_guard guard(channel_->wakerMutex);
    channel_->waker = std::move(waker);
  }
  // Events may have arrived before the waker was set; without this call the reader would not hear
  // of them.
  std::unique_lock lock(channel_->mutex);
  if (!channel_->events.empty() || channel_->ended) channel_->wake(lock);
}

void GenerationHandle::finish() {
  if (stop_) stop_();
}

GenerationHandle GenerationHandle::failed(std::exception_ptr error) {
  auto [stream, sink] = makeGenerationEventStream();
  sink.fail(std::move(error));
  return GenerationHandle(std::move(stream), [] {});
}

}  // namespace MLXHelperCore
