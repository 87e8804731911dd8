// Applying the session's events to the observed state, one at a time, and
// publishing the streamed reply to the views at a bounded rate: a piece only
// grows the received text; the shown text catches up at most once per
// interval (40 ms, one more per 2,000 bytes received, at most 150 ms).
#include <Orvane/agent/AgentController.hpp>

#include <algorithm>

#include <AgentKit/queue/QueueEdit.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Sleep.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace AE = AgentKit::AgentEvents;

namespace {

// The last `limit` user-perceived characters of the text.
void keepTail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;  // never more characters than bytes
  const auto characters = OrvaneCore::TextUnits::characters(text);
  if (characters.size() <= limit) return;
  // With 10 characters and a limit of 4, this is characters[6], the first one kept.
  const auto& first = characters[characters.size() - limit];
  // The pieces point into the text, so the distance between the pointers is the byte offset to cut
  // at, and no multi-byte character is split. They are invalid after the erase.
  text.erase(0, static_cast<std::size_t>(first.data() - text.data()));
}

}  // namespace

// Events for one call may come in any order, since whichever is first makes the entry. The
// reference points into the caller's copy of the map, so changes belong before that copy is set
// back.
AgentCallState& AgentController::callEntry(std::map<std::string, AgentCallState>& all, const std::string& id) {
  return all[id];  // a new entry starts empty
}

std::chrono::milliseconds AgentController::publishInterval(std::size_t receivedBytes) {
  // No text gives 40 ms, 20,000 bytes give 50 ms, and from 220,000 bytes on it stays at 150 ms.
  // Each publish sets the whole text again, so longer replies are shown less often.
  return std::chrono::milliseconds(40 + std::min<std::size_t>(receivedBytes / 2000, 110));
}

void AgentController::publishStreamedText() {
  const auto interval = publishInterval(receivedText_.size() + receivedReasoning_.size());
  const auto now = clock_.now();
  // If the interval is 40 ms and the last publish was 15 ms ago, one task is started for the
  // remaining 25 ms. Pieces arriving meanwhile need no task of their own, because the waiting one
  // shows everything received by then.
  if (lastPublish_ && now - *lastPublish_ < interval) {
    if (publishTask_) return;
    publishTask_ = conc::spawn(main_, publishLater(weak_from_this(), interval - (now - *lastPublish_), &clock_));
    return;
  }
  lastPublish_ = now;
  streamingText.set(receivedText_);
  streamingReasoning.set(receivedReasoning_);
}

// The weak pointer lets the controller go away while the task sleeps; the task then ends without
// publishing.
conc::Task<void> AgentController::publishLater(std::weak_ptr<AgentController> weak, conc::Duration delay,
                                               conc::Clock* clock) {
  // Whatever ends the sleep early is swallowed here, and the cancellation check below decides
  // whether to go on.
  try {
    co_await conc::sleepFor(delay, *clock);
  } catch (...) {}
  if (co_await conc::isCancelled()) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  // This must be cleared before publishing. The text may have grown past another 2,000 bytes
  // during the sleep, making the interval longer than the wait; publishStreamedText then needs to
  // start a new task, and would return at once if this one still seemed pending.
  self->publishTask_.reset();
  self->publishStreamedText();
}

void AgentController::resetStreaming() {
  if (publishTask_) publishTask_->cancel();
  publishTask_.reset();
  // Without a last publish time, the first piece of the next reply is shown at once.
  lastPublish_.reset();
  receivedText_.clear();
  receivedReasoning_.clear();
  streamingText.set("");
  streamingReasoning.set("");
}

// The event is taken by value because the branches keep pointers into it across their awaits. The
// progress listener is called first, before the event has changed any state here.
conc::Task<void> AgentController::handleAgentEvent(AgentKit::AgentEvent event) {
  if (onProgress) onProgress(Progress{Progress::Kind::event, event, {}});
  const auto self = shared_from_this();

  if (auto* text = std::get_if<AE::Text>(&event)) {
    // The first piece of a reply ends the prompt progress and removes the note of an earlier
    // retry.
    promptProgress.set(std::nullopt);
    retryNote.set(std::nullopt);
    receivedText_ += text->text;
    publishStreamedText();
  } else if (auto* reasoning = std::get_if<AE::Reasoning>(&event)) {
    promptProgress.set(std::nullopt);
    retryNote.set(std::nullopt);
    receivedReasoning_ += reasoning->text;
    publishStreamedText();
  } else if (auto* finished = std::get_if<AE::ReasoningFinished>(&event)) {
    pendingReasoning_ = std::make_pair(finished->text, finished->ms);
  } else if (auto* progress = std::get_if<AE::PromptProgress>(&event)) {
    promptProgress.set(progress->progress);
  } else if (auto* list = std::get_if<AE::Todos>(&event)) {
    todos.set(list->items);
    auto record = session();
    // The list goes into the session record as well, so that the save that follows includes it.
    record.todo = AgentKit::AgentTodoItem::encodeList(list->items);
    session.set(std::move(record));
    auto save = saveSession();
    co_await save;  // a failed save is ignored
  } else if (auto* shell = std::get_if<AE::ShellActivity>(&event)) {
    shellActivity.modify([&](std::vector<AgentKit::ShellActivityEntry>& entries) {
      entries.push_back(shell->entry);
      // The oldest entries are dropped from the front once the list is over its limit.
      if (entries.size() > static_cast<std::size_t>(maxShellActivity)) {
        entries.erase(entries.begin(), entries.end() - maxShellActivity);
      }
    });
  } else if (auto* call = std::get_if<AE::ToolCall>(&event)) {
    auto all = calls();
    auto& entry = callEntry(all, call->id);
    // A call is counted when its invocation first arrives, not when its entry is made. Repeated
    // events for one id count once, and output that came earlier does not hide the call from the
    // count.
    if (!entry.invocation) turnCounts_.toolCalls += 1;
    entry.invocation = call->invocation;
    calls.set(std::move(all));
  } else if (auto* external = std::get_if<AE::ExternalToolCall>(&event)) {
    auto all = calls();
    auto& entry = callEntry(all, external->id);
    if (!entry.externalName) turnCounts_.toolCalls += 1;
    entry.externalName = external->name;
    // The title is kept only when it differs from the plain name.
    if (external->displayName && *external->displayName != external->name) entry.externalTitle = external->displayName;
    calls.set(std::move(all));
  } else if (auto* output = std::get_if<AE::CommandOutput>(&event)) {
    auto all = calls();
    auto& entry = callEntry(all, output->id);
    entry.output += output->text;
    keepTail(entry.output, maxCallOutputCharacters);
    calls.set(std::move(all));
  } else if (auto* result = std::get_if<AE::ToolResult>(&event)) {
    auto all = calls();
    // The outcome is set before the two refreshes, so it shows without waiting for them.
    callEntry(all, result->id).outcome = result->outcome;
    calls.set(std::move(all));
    co_await refreshChangedFiles();
    co_await refreshProjectFiles();
  } else if (auto* checkpoint = std::get_if<AE::Checkpoint>(&event)) {
    co_await recordCheckpoint(checkpoint->seq);
  } else if (auto* message = std::get_if<AE::Message>(&event)) {
    auto task = recordMessage(message->message);
    co_await task;
  } else if (auto* usage = std::get_if<AE::Usage>(&event)) {
    promptTokens.set(usage->promptTokens);
  } else if (auto* speed = std::get_if<AE::Speed>(&event)) {
    liveTokensPerSecond.set(speed->tokensPerSecond);
  } else if (auto* timings = std::get_if<AE::Timings>(&event)) {
    // Timings are dropped when no running model is known or nobody listens for them.
    if (const auto model = runningModelID(); model && onTimings) {
      auto task = onTimings(timings->timings, *model);
      co_await task;
    }
  } else if (auto* sub = std::get_if<AE::SubSession>(&event)) {
    auto all = calls();
    callEntry(all, sub->callID).subSessions[sub->index] = SubSessionState{sub->task, sub->summary};
    calls.set(std::move(all));
  } else if (auto* compacted = std::get_if<AE::Compacted>(&event)) {
    auto task = recordCompaction(compacted->result);
    co_await task;
  } else if (auto* retrying = std::get_if<AE::Retrying>(&event)) {
    // The partial reply is thrown away, else the new attempt's text would be added to it. The note
    // set below stays until the first piece of text or reasoning arrives.
    resetStreaming();
    pendingReasoning_.reset();
    promptProgress.set(std::nullopt);
    retryNote.set(retryNotice(retrying->attempt, retrying->reason));
  } else if (auto* dequeued = std::get_if<AE::Dequeued>(&event)) {
    // The shortened queue and the edited message are worked out together from the same state, so
    // the edit still fits the queue once messages have been taken.
    auto [queue, editing] =
        AgentKit::QueueEdit::removingTaken(dequeued->messages, queuedMessages(), editingQueued(), editingHeld_);
    editingQueued.set(editing);
    queuedMessages.set(std::move(queue));
  } else if (auto* undo = std::get_if<AE::UndoUnavailable>(&event)) {
    undoWarnings.modify([&](std::vector<std::string>& warnings) {
      warnings.push_back("Undo won't be able to restore " + undo->path +
                         ": its copy from before the change couldn't be saved (" + undo->reason + ").");
    });
  } else if (auto* summary = std::get_if<AE::RunSummary>(&event)) {
    lastRunSummary.set(summary->summary);
    // The summary is stored with the turn's last reply; without one it is only shown.
    if (turnLastReplyID_) {
      const auto messageID = *turnLastReplyID_;
      // The thread id is copied to a local so that the lambda holds its own value and does not
      // reach back into the controller.
      const auto thread = threadID;
      const auto runSummary = summary->summary;
      try {
        auto task = onChatStore(store, [=](ChatKit::ChatStore& s) { s.setRunSummary(runSummary, messageID, thread); });
        co_await task;
      } catch (...) {}
      co_await stored();
    }
  } else if (auto* ended = std::get_if<AE::TurnEnded>(&event)) {
    lastEnd.set(ended->end);
    reloadProjectHooks();
    // Only an engine error sets the error message; other ends are recorded in lastEnd alone.
    if (ended->end.kind == AgentKit::TurnEnd::Kind::engineError) errorMessage.set(ended->end.text);
  }
  // awaitingApproval: the approval itself runs through requestApproval.
}

}  // namespace Orvane
