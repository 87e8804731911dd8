// Each update of a chat turn turned into the streaming state and the shown
// messages. The reply text is rewritten at most once per 40 to 150 ms,
// depending on its size, so that long replies do not redraw the transcript on
// every piece.
#include <algorithm>
#include <chrono>

#include <ChatKit/turn/ChatOverflow.hpp>
#include <ChatKit/turn/ChatRetry.hpp>
#include <ChatKit/turn/TurnUpdate.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/chat/TurnProgress.hpp>

namespace Orvane {

namespace {

using ChatKit::TurnUpdate;

// The least time between two writes of the streaming text for a reply and
// reasoning of `bytes` UTF-8 bytes.
conc::Duration showInterval(std::size_t bytes) {
  // Adds one millisecond per 2000 bytes to a base of 40: 20,000 bytes give 50 ms, and from 220,000
  // bytes on the interval stays at 150 ms.
  return std::chrono::milliseconds(40 + std::min<std::size_t>(bytes / 2000, 110));
}

}  // namespace

// Each branch handles one kind of update. `p` carries what must survive between calls of the same
// turn, such as the piece count, the time of the last shown text and whether a summary came
// before; the rest goes straight into the observable state.
conc::Task<void> ChatFlow::applyTurnUpdate(const TurnUpdate& update, TurnProgress& p) {
  const auto store = state_.services().store;

  if (const auto* started = update.get<TurnUpdate::Started>()) {
    auto stored = co_await readStoredMessages(store, p.thread);
    // A start that follows a summary continues a turn already on screen, so the messages are
    // reloaded and the streaming text moves to the new assistant message. Recalled memories,
    // attachments and the thread list are left as they are.
    if (p.afterSummary) {
      if (stored) state_.chats.messages.set(std::move(*stored));
      state_.turn.streamingMessageID.set(started->assistant.id);
      state_.turn.chatRetryNote.set(std::nullopt);
      co_return;
    }
    if (stored) {
      state_.chats.messages.set(std::move(*stored));
    } else {
      // With no stored list to show, it is rebuilt from the shown one: messages before the new
      // user message stay, and the new pair is appended. With messages 1 to 6 shown and a user
      // message numbered 5, 1 to 4 are kept, so the old 5 and 6 don't appear beside their
      // replacements.
      std::vector<ChatKit::StoredMessage> shown;
      for (const auto& m : state_.chats.messages()) {
        if (m.seq < started->user.seq) shown.push_back(m);
      }
      shown.push_back(started->user);
      shown.push_back(started->assistant);
      state_.chats.messages.set(std::move(shown));
    }
    state_.turn.streamingMessageID.set(started->assistant.id);
    if (p.recalled && !p.recalled->items.empty()) {
      auto used = state_.memory.memoryUsed();
      used[started->assistant.id] = p.recalled->items;
      state_.memory.memoryUsed.set(std::move(used));
    }
    co_await refreshAttachments(p.thread);
    // Filled after the refresh above, so that the lookup sees the thread's current attachments.
    // References with no known attachment are skipped; the list is reported when the turn
    // finishes.
    p.turnAttachments.clear();
    const auto& known = state_.composer.attachmentsByID();
    for (const auto& ref : started->user.attachmentRefs()) {
      if (const auto found = known.find(ref.id); found != known.end()) p.turnAttachments.push_back(found->second);
    }
    co_await reloadThreads();
    p.afterSummary = false;
    co_return;
  }

  if (const auto* progress = update.get<TurnUpdate::Progress>()) {
    state_.turn.promptProgress.set(progress->progress);
    co_return;
  }

  if (const auto* content = update.get<TurnUpdate::Content>()) {
    state_.turn.promptProgress.set(std::nullopt);
    state_.turn.chatRetryNote.set(std::nullopt);
    // Holds the number of pieces before this one, because the first piece only starts the clock.
    // If the eleventh arrives two seconds after the first, the rate is 10 / 2 = 5 per second.
    const std::int64_t counted = p.contentCount++;
    const auto now = state_.services().clock.now();
    // The text is set whole and not appended, so a write skipped here is made good by a later one.
    // The finished update sets the final text without regard to the interval.
    if (!p.lastShownAt || now - *p.lastShownAt >= showInterval(content->text.size() + content->reasoning.size())) {
      state_.turn.streamingText.set(content->text);
      state_.turn.streamingReasoning.set(content->reasoning);
      p.lastShownAt = now;
    }
    if (!p.firstContentAt) {
      p.firstContentAt = now;
      co_return;
    }
    // Counts streamed pieces, not tokenizer tokens.
    const double seconds = std::chrono::duration<double>(now - *p.firstContentAt).count();
    // Waits a quarter of a second, since dividing by a tiny elapsed time would show a wildly high
    // rate.
    if (seconds > 0.25) state_.turn.liveTokensPerSecond.set(static_cast<double>(counted) / seconds);
    co_return;
  }

  if (const auto* retrying = update.get<TurnUpdate::Retrying>()) {
    state_.turn.streamingText.set({});
    state_.turn.streamingReasoning.set({});
    state_.turn.promptProgress.set(std::nullopt);
    // This note stays up until the next content piece clears it.
    state_.turn.chatRetryNote.set(ChatKit::ChatRetry::notice(retrying->attempt));
    p.contentCount = 0;
    co_return;
  }

  if (const auto* summarising = update.get<TurnUpdate::Summarising>()) {
    state_.turn.streamingText.set({});
    state_.turn.streamingReasoning.set({});
    state_.turn.promptProgress.set(std::nullopt);
    state_.turn.chatRetryNote.set(ChatKit::ChatOverflow::summarisingNotice(summarising->count, summarising->ahead));
    // Makes the next started update take the short path that continues the turn.
    p.afterSummary = true;
    p.contentCount = 0;
    co_return;
  }

  if (const auto* compacted = update.get<TurnUpdate::Compacted>()) {
    // A notice appears only when the older messages were not summarised; a successful summary
    // passes silently.
    if (!compacted->outcome.summarised) {
      state_.agents.agentNotice.set(ChatKit::ChatOverflow::excerptsNotice(compacted->outcome.covered));
    }
    co_return;
  }

  if (const auto* searching = update.get<TurnUpdate::Searching>()) {
    state_.turn.streamingText.set({});
    state_.turn.promptProgress.set(std::nullopt);
    // The next piece starts a new clock, so the time spent searching doesn't pull down the shown
    // rate.
    p.firstContentAt.reset();
    state_.turn.chatRetryNote.set("Searching the web for \u201c" + searching->query + "\u201d\u2026");
    p.contentCount = 0;
    co_return;
  }

  if (update.is<TurnUpdate::Replaced>()) {
    // The update's own data is not used: the store holds the new list. If the read gives nothing,
    // the shown messages stay.
    if (auto stored = co_await readStoredMessages(store, p.thread)) state_.chats.messages.set(std::move(*stored));
    co_return;
  }

  if (const auto* finished = update.get<TurnUpdate::Finished>()) {
    const auto& shown = state_.chats.messages();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Replaces the streamed message in place by its ID, which keeps the list's order. If the
      // message is no longer shown, the list is left alone.
      if (shown[i].id != finished->message.id) continue;
      state_.chats.messages.modify([&](std::vector<ChatKit::StoredMessage>& list) { list[i] = finished->message; });
      break;
    }
    state_.turn.streamingText.set(finished->message.content);
    if (finished->stats.tokPerS) state_.turn.liveTokensPerSecond.set(finished->stats.tokPerS);
    state_.turn.lastTurnStats = finished->stats;
    std::string notice;
    // The notice holds one text, so the note about a refused search and the note on how the reply
    // ended are joined with a space. With neither, a notice already showing is not overwritten.
    if (p.refusalNote) notice = *p.refusalNote;
    if (const auto note = finished->stats.finishNote(finished->message.content)) {
      notice += (notice.empty() ? "" : " ") + *note;
    }
    if (!notice.empty()) state_.agents.agentNotice.set(std::move(notice));
    reportChatTurn(p.model, p.thread, finished->stats, p.turnAttachments);
    // Set last, once the final message, the statistics and the report are done.
    p.outcome = TurnOutcome::finished;
    p.finishedSeen = true;
  }
}

}  // namespace Orvane
