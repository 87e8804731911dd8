// One running generation: an unbounded stream of events with exactly one
// reader, and a stop action that returns once the generation has ended.
// The producer (the backend's token loop) never waits for the reader.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "MLXHelperCore/GenerationEvent.hpp"

namespace MLXHelperCore {

namespace detail {
struct EventChannel;
}

// The producer's end. Copyable; every copy feeds the same stream.
class GenerationEventSink {
 public:
  void push(GenerationEvent event) const;
  // Ends the stream normally, or with an error; later calls are ignored.
  void finish() const;
  void fail(std::exception_ptr error) const;
  // True once the reader has dropped the stream.
  bool abandoned() const;
  // Called once, on the reader's thread, when the reader drops the stream
  // before it ended; a backend cancels its generation from here.
  void onAbandon(std::function<void()> action) const;

 private:
  friend std::pair<class GenerationEventStream, GenerationEventSink> makeGenerationEventStream();
  explicit GenerationEventSink(std::shared_ptr<detail::EventChannel> c) : channel_(std::move(c)) {}
  std::shared_ptr<detail::EventChannel> channel_;
};

// The reader's end. Move-only; dropping it abandons the stream.
class GenerationEventStream {
 public:
  GenerationEventStream(GenerationEventStream&&) noexcept = default;
  GenerationEventStream& operator=(GenerationEventStream&& other) noexcept;
  GenerationEventStream(const GenerationEventStream&) = delete;
  GenerationEventStream& operator=(const GenerationEventStream&) = delete;
  ~GenerationEventStream();

  // The next event, waiting for it; nothing once the stream has ended
  // normally. A stream that ended with an error throws it after its events.
  std::optional<GenerationEvent> next();
  // True when next() would not wait.
  bool ready() const;
  // Called (from the producer's thread) whenever next() may have become
  // ready; lets an event loop resume its reader instead of blocking. It
  // should only schedule the reader: it must not drop the stream or set
  // another waker. No call of it runs after the stream has been dropped.
  void setWaker(std::function<void()> waker);

 private:
  friend std::pair<GenerationEventStream, GenerationEventSink> makeGenerationEventStream();
  explicit GenerationEventStream(std::shared_ptr<detail::EventChannel> c) : channel_(std::move(c)) {}
  void abandon();
  std::shared_ptr<detail::EventChannel> channel_;
};

std::pair<GenerationEventStream, GenerationEventSink> makeGenerationEventStream();

class GenerationHandle {
 public:
  GenerationHandle(GenerationEventStream events, std::function<void()> stop)
      : events_(std::move(events)), stop_(std::move(stop)) {}

  GenerationEventStream& events() { return events_; }
  // Runs the stop action and waits for it.
  void finish();

  // A handle whose stream ends at once with the error and whose stop does nothing.
  static GenerationHandle failed(std::exception_ptr error);

 private:
  GenerationEventStream events_;
  std::function<void()> stop_;
};

}  // namespace MLXHelperCore
