// The usual shape of a stream handed out by a service: one producer task feeds
// it, the stream ends when that task ends (with the task's error, if any), and
// the task is cancelled when the consumer's side ends first.
#pragma once

#include <conc/AsyncStream.hpp>
#include <conc/TaskHandle.hpp>

#include <utility>

namespace conc {

namespace detail {
template <class T, class Body>
Task<void> runProducer(Body body, typename AsyncStream<T>::Continuation continuation) {
  // The error is handed over only after the handler has ended, and moved,
  // so that the reader holds the last reference to it.
  std::exception_ptr error;
  try {
    co_await body(continuation);
  } catch (...) {
    error = std::current_exception();
  }
  continuation.finish(std::move(error));
}
}  // namespace detail

// `body` takes the stream's Continuation and returns a Task<void>; it is
// started at once on `executor`.
template <class T, class Body>
AsyncStream<T> producerStream(Executor& executor, Body body, Buffering buffering = Buffering::unbounded()) {
  auto [stream, continuation] = AsyncStream<T>::make(buffering);
  auto producer = spawn(executor, detail::runProducer<T>(std::move(body), continuation));
  continuation.onTermination([producer](Termination why) {
    if (why == Termination::cancelled) producer.cancel();
  });
  return std::move(stream);
}

}  // namespace conc
