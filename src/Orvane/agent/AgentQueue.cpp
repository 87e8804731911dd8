// The messages that wait while the agent works. The controller's list is what
// the user sees and edits; while a turn runs the session keeps its own copy,
// which every change here is mirrored into. Editing a message asks the running
// session to hold its queue so it does not take the message meanwhile; the
// hold and release requests are chained, each awaiting the one before, so a
// release never overtakes its hold.
#include <Orvane/agent/AgentController.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/queue/QueueEdit.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

namespace {

// The size is cast to signed, so a negative index fails the first test instead of turning into a
// huge unsigned value. An empty queue accepts no index.
bool validIndex(std::int64_t index, const std::vector<std::string>& queue) {
  return index >= 0 && index < static_cast<std::int64_t>(queue.size());
}

// The parameters are taken by value because the coroutine keeps running after its caller has
// returned; the frame then owns next and whatever it captured. Calling next only after previous
// has finished is what keeps two requests from overlapping.
conc::Task<void> afterPrevious(std::optional<conc::TaskHandle<void>> previous, std::function<conc::Task<void>()> next) {
  if (previous) {
    // A failed earlier request counts as finished. If its exception escaped here, next would not
    // be called, and a release queued behind a failed hold would be lost.
    try {
      co_await *previous;
    } catch (...) {}
  }
  try {
    auto task = next();
    co_await task;
  } catch (...) {}
}

conc::Task<void> askToRelease(AgentController::SessionPointer session, std::optional<std::string> previous,
                              std::int64_t index, std::optional<std::string> replacement) {
  auto releasing = session->finishQueueEdit(std::move(previous), index, std::move(replacement));
  (void)co_await releasing;
}

conc::Task<void> mirrorEnqueue(AgentController::SessionPointer session, std::string text) {
  auto adding = session->enqueue(std::move(text));
  (void)co_await adding;
}

conc::Task<void> mirrorRemove(AgentController::SessionPointer session, std::string text) {
  auto removing = session->removeQueued(std::move(text));
  (void)co_await removing;
}

}  // namespace

// The session answers whether it runs; only then is the edit held.
conc::Task<void> AgentController::holdForEdit(SessionPointer session, std::weak_ptr<AgentController> weak) {
  auto holding = session->holdQueue();
  const bool held = co_await holding;
  // The controller is locked only once the session has answered, so a waiting hold does not keep
  // it alive. The edit may have ended during the wait, in which case the late answer must not set
  // the flag.
  auto self = weak.lock();
  if (self && held && self->editingQueued()) self->editingHeld_ = true;
}

// The old tail of the chain is handed to the new task, which then becomes the tail. Hold, release,
// hold therefore reach the session in exactly that order.
void AgentController::chainHoldRequest(std::function<conc::Task<void>()> request) {
  holdTask_ = conc::spawn(main_, afterPrevious(holdTask_, std::move(request)));
}

// Returns false when nothing is left after trimming or the list already holds maxQueued messages;
// the list is then unchanged.
bool AgentController::enqueue(std::string_view text) {
  const std::string message(OrvaneCore::TextUnits::trimmed(text));
  if (message.empty() || queuedMessages().size() >= maxQueued) return false;
  queuedMessages.modify([&](std::vector<std::string>& queue) { queue.push_back(message); });
  // Only a running turn has a session copy to keep in step. Between turns the message waits in the
  // list alone.
  if (isRunning() && agent_) conc::spawn(main_, mirrorEnqueue(agent_, message));
  return true;
}

// Puts the restored texts ahead of those already waiting. Both are trimmed, blanks are skipped and
// duplicates stay. Whatever exceeds maxQueued falls off the end: with room for three, restoring A
// and B onto C and D leaves A, B, C.
void AgentController::restoreQueue(const std::vector<std::string>& texts, bool keptFromLastRun) {
  if (texts.empty() || texts == queuedMessages()) return;
  // An open edit is closed first because its index would point at another message once texts are
  // put in front.
  if (editingQueued()) finishEditingQueued(std::nullopt);
  std::vector<std::string> queue;
  auto take = [&](const std::vector<std::string>& from) {
    for (const auto& text : from) {
      std::string message(OrvaneCore::TextUnits::trimmed(text));
      if (!message.empty() && queue.size() < maxQueued) queue.push_back(std::move(message));
    }
  };
  take(texts);
  take(queuedMessages());
  queuedMessages.set(std::move(queue));
  if (keptFromLastRun && !isRunning()) queuedKeptFromLastRun.set(true);
}

void AgentController::removeQueued(std::int64_t index) {
  if (!validIndex(index, queuedMessages())) return;
  // Copied before the erase, since the session is told which message to drop by its text.
  const std::string text = queuedMessages()[static_cast<std::size_t>(index)];
  // Must be read before the next line changes editingQueued.
  const bool wasEdited = editingQueued() == index;
  editingQueued.set(AgentKit::QueueEdit::index(editingQueued(), index));
  queuedMessages.modify([&](std::vector<std::string>& queue) { queue.erase(queue.begin() + index); });
  if (wasEdited) {
    releaseQueueHold(text, index, std::nullopt);  // the session drops it too
    sendLeftoverIfIdle();
  } else if (agent_) {
    // No hold is involved for a message that is not being edited, so this request is spawned
    // directly and does not wait for the hold chain.
    conc::spawn(main_, mirrorRemove(agent_, text));
  }
}

void AgentController::beginEditingQueued(std::int64_t index) {
  if (!validIndex(index, queuedMessages()) || editingQueued() == index) return;
  if (editingQueued()) finishEditingQueued(std::nullopt);
  editingQueued.set(index);
  // Stays false until the session confirms the hold; holdForEdit sets it then.
  editingHeld_ = false;
  if (isRunning() && agent_) {
    chainHoldRequest([session = agent_, weak = weak_from_this()] { return holdForEdit(session, weak); });
  }
}

// An empty replacement cancels the edit and leaves the text as it was. Each path past the first
// check releases the hold, so the session is not left waiting.
void AgentController::finishEditingQueued(std::optional<std::string> replacement) {
  if (!editingQueued()) return;
  const auto index = *editingQueued();
  // Cleared before the rest because sendLeftoverIfIdle does nothing while an edit is open.
  editingQueued.set(std::nullopt);
  if (!validIndex(index, queuedMessages())) {
    releaseQueueHold(std::nullopt, index, std::nullopt);
    return;
  }
  const std::string previous = queuedMessages()[static_cast<std::size_t>(index)];
  if (!replacement) {
    releaseQueueHold(std::nullopt, index, std::nullopt);
    sendLeftoverIfIdle();
    return;
  }
  const auto before = queuedMessages().size();
  auto queue = AgentKit::QueueEdit::replacing(index, *replacement, queuedMessages());
  queuedMessages.set(queue);
  // Three outcomes, with b edited in the queue a, b. If the list got shorter, the session is told
  // to drop b; if the text is still b, it only releases; if it became c, it swaps b for c. The new
  // text is read from the resulting queue, so both copies hold the same string.
  if (queue.size() < before) {
    releaseQueueHold(previous, index, std::nullopt);
  } else if (queue[static_cast<std::size_t>(index)] == previous) {
    releaseQueueHold(std::nullopt, index, std::nullopt);
  } else {
    releaseQueueHold(previous, index, queue[static_cast<std::size_t>(index)]);
  }
  sendLeftoverIfIdle();
}

// previous names the message to change and replacement its new text: neither means only release,
// previous alone means drop, both mean swap.
void AgentController::releaseQueueHold(std::optional<std::string> previous, std::int64_t index,
                                       std::optional<std::string> replacement) {
  editingHeld_ = false;
  if (!agent_) return;
  // The session is captured here, so the request still goes to the one it was made for if agent_
  // changes while the chain is waiting.
  chainHoldRequest([session = agent_, previous = std::move(previous), index, replacement = std::move(replacement)] {
    return askToRelease(session, previous, index, replacement);
  });
}

void AgentController::sendLeftoverIfIdle() {
  if (!queueHeldForEdit_ || editingQueued()) return;
  // The flag is used up even when the checks below stop the sending, so a later edit does not send
  // because of an old flag.
  queueHeldForEdit_ = false;
  if (isRunning() || queuedMessages().empty()) return;
  const auto text = AgentKit::DefinitionText::join(queuedMessages(), "\n\n");
  // Emptied before the callback runs, so code called from it cannot find and send the same
  // messages again.
  queuedMessages.set({});
  if (onSendLeftover) onSendLeftover(text);
}

// Hands over the whole queue as one text, the messages separated by a blank line, and leaves the
// list empty. An edit still open is dropped, and the message goes out with its stored text. Gives
// nothing during a turn.
std::optional<std::string> AgentController::takeQueuedForSending() {
  if (isRunning() || queuedMessages().empty()) return std::nullopt;
  editingQueued.set(std::nullopt);
  editingHeld_ = false;
  queueHeldForEdit_ = false;
  const auto text = AgentKit::DefinitionText::join(queuedMessages(), "\n\n");
  queuedMessages.set({});
  return text;
}

AgentKit::QueueFiles::Found AgentController::queuedFiles(std::int64_t index) const {
  if (!validIndex(index, queuedMessages())) return {};
  return AgentKit::QueueFiles::found(queuedMessages()[static_cast<std::size_t>(index)], root, &given);
}

std::vector<AgentKit::QueueFiles::Refusal> AgentController::attachFiles(const std::vector<std::filesystem::path>& urls,
                                                                        std::int64_t index) {
  // Refused while any edit is open, because beginEditingQueued would close that edit without its
  // changes.
  if (!validIndex(index, queuedMessages()) || editingQueued()) return {};
  const std::string message = queuedMessages()[static_cast<std::size_t>(index)];
  auto [text, refusals] = AgentKit::QueueFiles::adding(urls, message, root, &given, true);
  if (text != message) {
    // Through the edit path, so the session's copy changes the same way.
    beginEditingQueued(index);
    // The index is still valid here and the text differs, so this writes the new message to the
    // list and chains the matching release behind the hold.
    finishEditingQueued(text);
  }
  return refusals;
}

void AgentController::removeFileReference(std::string_view path, std::int64_t index) {
  if (!validIndex(index, queuedMessages()) || editingQueued()) return;
  const std::string message = queuedMessages()[static_cast<std::size_t>(index)];
  const auto text = AgentKit::QueueFiles::removing(path, message, root);
  // Without a change there is no need to hold and release the session's queue.
  if (text == message) return;
  beginEditingQueued(index);
  finishEditingQueued(text);
}

}  // namespace Orvane
