#include <ChatKit/turn/TurnStream.hpp>

#include <exception>

namespace ChatKit {

namespace {

conc::Task<void> runTurn(TurnStream::Operation operation, TurnStream::Continuation continuation) {
  std::exception_ptr error;
  try {
    co_await operation(continuation);
  } catch (...) {
    error = std::current_exception();
  }
  continuation.finish(std::move(error));
}

}  // namespace

TurnStream TurnStream::start(Operation operation, conc::Executor& executor) {
  auto [updates, continuation] = Updates::make(conc::Buffering::unbounded());
  auto task = conc::spawn(executor, runTurn(std::move(operation), continuation));
  // Fires when the stream ends for any reason; after the producer finished
  // the task is at its end and the cancellation changes nothing.
  continuation.onTermination([task](conc::Termination) { task.cancel(); });
  return TurnStream(std::move(updates), std::move(task));
}

conc::Task<std::optional<TurnUpdate>> TurnStream::next() {
  std::exception_ptr error;
  try {
    if (auto update = co_await updates_.next()) co_return update;
  } catch (...) {
    error = std::current_exception();
  }
  // The end or the failure is told only after the turn has wound down.
  co_await task_;
  if (error) std::rethrow_exception(error);
  co_return std::nullopt;
}

}  // namespace ChatKit
