// The updates of one chat turn together with the task that runs it. The turn
// starts at once in a task of its own; the consumer reads
//     while (auto update = co_await turn.next()) { ... }
// and learns of the turn's end, or its failure, only once the task has done
// all of its work (its last writes to the chat store included). Ending the
// consumer's side (dropping the stream, or cancelling the task that reads it)
// cancels the turn's task; a reader cancelled while it waits sees the end,
// not an error.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <conc/AsyncStream.hpp>
#include <conc/TaskHandle.hpp>

#include <ChatKit/turn/TurnUpdate.hpp>

namespace ChatKit {

class TurnStream {
 public:
  using Updates = conc::AsyncStream<TurnUpdate>;
  using Continuation = Updates::Continuation;
  // The turn's work: yields its updates through the continuation; an error it
  // throws ends the stream unchanged.
  using Operation = std::function<conc::Task<void>(Continuation)>;

  // Starts `operation` on `executor` (any thread of the shared pool by
  // default) and returns at once. Updates are buffered without bound.
  static TurnStream start(Operation operation, conc::Executor& executor = conc::globalExecutor());

  TurnStream(TurnStream&&) noexcept = default;
  TurnStream& operator=(TurnStream&&) noexcept = default;

  // The next update; nothing once the turn has ended, after its task has
  // completed; the turn's error (once) when it failed.
  conc::Task<std::optional<TurnUpdate>> next();

  // The task that runs the turn; it never fails.
  const conc::TaskHandle<void>& task() const { return task_; }

 private:
  TurnStream(Updates updates, conc::TaskHandle<void> task) : updates_(std::move(updates)), task_(std::move(task)) {}

  Updates updates_;
  conc::TaskHandle<void> task_;
};

}  // namespace ChatKit
