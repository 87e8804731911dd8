// Rewinding a session to a checkpoint and reverting chosen files from the
// application, and the one notice line that says what happened: files put
// back, files the agent had made removed, files the person changed since
// kept. Errors go to the status line and leave the notice as it was.
#include <exception>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The restored, removed and kept sentences, joined by spaces.
std::string outcomeSentences(const AgentKit::RewindResult& result, bool overwrite) {
  std::string text;
  const auto add = [&](const std::string& sentence) { text += (text.empty() ? "" : " ") + sentence; };
  if (!result.restored.empty()) add("Restored " + counted(result.restored.size(), "file") + ".");
  if (!result.deleted.empty()) add("Removed " + counted(result.deleted.size(), "new file") + ".");
  if (!overwrite && !result.conflicts.empty())
    add("Kept " + counted(result.conflicts.size(), "file") + " you changed since.");
  return text;
}

// Awaits the controller's file work. An error goes to the status line and,
// like work that did nothing, gives no result.
conc::Task<std::optional<AgentKit::RewindResult>> awaitFileWork(
    AppState& state, conc::Task<std::optional<AgentKit::RewindResult>> work) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  state.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(failure))));
  co_return std::nullopt;
}

conc::Task<void> revertNow(std::shared_ptr<AppState> self, std::shared_ptr<AgentController> controller,
                           std::vector<std::string> paths, bool overwrite) {
  auto restoring = controller->restoreFiles(std::move(paths), overwrite);
  auto waiting = awaitFileWork(*self, std::move(restoring));
  const auto result = co_await std::move(waiting);
  if (!result) co_return;
  if (auto text = outcomeSentences(*result, overwrite); !text.empty()) self->agents.agentNotice.set(std::move(text));
}

}  // namespace

void AgentFlow::rewind(ChatKit::StoredCheckpoint checkpoint, bool overwritingChanges) {
  const auto controller = state_.activeAgent();
  if (!controller || controller->isRunning()) return;
  conc::spawn(state_.mainExecutor(), rewind(controller, std::move(checkpoint), overwritingChanges));
}

conc::Task<void> AgentFlow::rewind(std::shared_ptr<AgentController> controller, ChatKit::StoredCheckpoint checkpoint,
                                   bool overwrite) {
  const auto self = state_.shared_from_this();
  auto rewinding = controller->rewindConversation(checkpoint, overwrite);
  auto waiting = awaitFileWork(state_, std::move(rewinding));
  const auto result = co_await std::move(waiting);
  if (!result) co_return;
  const bool labelled = checkpoint.label && !checkpoint.label->empty();
  const std::string label = labelled ? *checkpoint.label : "checkpoint " + std::to_string(checkpoint.seq);
  std::string text = "Rewound to \u201C" + label + "\u201D.";
  if (const auto more = outcomeSentences(*result, overwrite); !more.empty()) text += " " + more;
  state_.agents.agentNotice.set(std::move(text));
}

void AgentFlow::revertChanges(std::vector<std::string> paths, bool overwrite) {
  const auto controller = state_.activeAgent();
  if (!controller || controller->isRunning() || paths.empty()) return;
  conc::spawn(state_.mainExecutor(), revertNow(state_.shared_from_this(), controller, std::move(paths), overwrite));
}

}  // namespace Orvane
