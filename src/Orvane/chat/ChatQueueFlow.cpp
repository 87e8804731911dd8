// Messages that wait in a chat's line while a reply runs: the next one goes
// out when a reply in the shown chat has finished; they can be edited,
// removed or sent at once, and are kept in "chat-queue.json".
#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using QueueItem = ChatKit::ChatQueue::Item;

// The flow keeps references, so the passed objects must outlive it. The write hook captures
// `this`, so the flow must also be there whenever the queue is written.
ChatFlow::ChatFlow(AppState& state, LoadRoad& loading, LibraryFlow& library, MemoryFlow& memory,
                   TelemetryFlow& telemetry, AgentFlow& agent, HelperModels& helpers)
    : state_(state),
      loading_(loading),
      library_(library),
      memory_(memory),
      telemetry_(telemetry),
      agent_(agent),
      helpers_(helpers) {
  // The hook receives the value from before the write and compares it with the current one, so a
  // write that changes nothing doesn't touch the file.
  state_.queues.chatQueue.onWrite([this](const ChatKit::ChatQueue& old) {
    if (!(state_.queues.chatQueue() == old)) saveChatQueue();
  });
}

std::vector<QueueItem> ChatFlow::queuedChats() const {
  if (state_.chats.workMode() != WorkMode::chat) return {};
  const auto active = state_.activeThreadID();
  if (!active) return {};
  return state_.queues.chatQueue().items(*active);
}

// Looks through queuedChats(), so it is false outside chat mode and without an active chat,
// whatever chatQueueKept holds.
bool ChatFlow::hasKeptQueuedChats() const {
  const auto& kept = state_.queues.chatQueueKept();
  for (const auto& item : queuedChats()) {
    if (kept.contains(item.id)) return true;
  }
  return false;
}

void ChatFlow::sendNextQueuedChat() {
  // Checked before takeNext(), which takes the message out of the line: if no turn can start, it
  // stays waiting.
  if (state_.chats.workMode() != WorkMode::chat || !canStartTurn()) return;
  const auto active = state_.activeThreadID();
  if (!active) return;
  std::optional<QueueItem> next;
  state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { next = queue.takeNext(*active); });
  if (next) sendChat(next->text, next->attachments);
}

// A reply that finished in a chat no longer shown sends nothing. With A and B waiting, editing B
// lets A go out, while editing A sets the hold that finishEditingQueuedChat() releases.
void ChatFlow::continueChatQueue(const UUID& thread) {
  if (state_.activeThreadID() != thread) return;
  const auto editing = state_.queues.editingQueuedChat();
  if (editing) {
    const auto line = queuedChats();
    if (!line.empty() && line.front().id == *editing) {
      state_.queues.chatQueueHeldForEdit = true;
      return;
    }
  }
  sendNextQueuedChat();
}

void ChatFlow::editQueuedChat(const UUID& item) {
  const auto line = queuedChats();
  // An id outside the active chat's line is ignored, so an edit can't open on a message already
  // sent or removed.
  if (std::none_of(line.begin(), line.end(), [&](const QueueItem& i) { return i.id == item; })) return;
  state_.queues.chatQueueHeldForEdit = false;
  state_.queues.editingQueuedChat.set(item);
}

bool ChatFlow::finishEditingQueuedChat(std::optional<std::string> text) {
  const auto editing = state_.queues.editingQueuedChat();
  if (!editing) return false;
  bool saved = false;
  if (text) {
    const auto active = state_.activeThreadID();
    if (!active) return false;
    state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { saved = queue.edit(*editing, *text, *active); });
    // An empty text on a message without files keeps the edit open.
    if (!saved) return false;
  } else {
    ChatKit::ChatQueue queue = state_.queues.chatQueue();
    bool changed = false;
    // The call stands left of `||` so that it runs for each thread; the other way round, the first
    // removal would skip the rest. Working on a copy avoids a write when nothing was removed.
    for (const auto& thread : queue.threads()) changed = queue.removeIfEmpty(*editing, thread) || changed;
    if (changed) state_.queues.chatQueue.set(std::move(queue));
  }
  state_.queues.editingQueuedChat.set(std::nullopt);
  // The edit is closed and the hold cleared before sending, so the message held back when the
  // reply finished can now go out, after a save as after a cancel.
  if (state_.queues.chatQueueHeldForEdit) {
    state_.queues.chatQueueHeldForEdit = false;
    sendNextQueuedChat();
  }
  return saved;
}

void ChatFlow::removeQueuedChat(const UUID& item) {
  // Closes the edit first, so that it doesn't point at a message that is gone.
  if (state_.queues.editingQueuedChat() == item) {
    state_.queues.editingQueuedChat.set(std::nullopt);
    state_.queues.chatQueueHeldForEdit = false;
  }
  const auto active = state_.activeThreadID();
  if (!active) return;
  std::optional<QueueItem> removed;
  state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { removed = queue.remove(item, *active); });
  // The removed item is handed back because its attachments have to be deleted from the store as
  // well.
  if (removed && !removed->attachments.empty()) {
    conc::spawn(state_.services().mainExecutor,
                deleteAttachmentsQuietly(state_.services().store, removed->attachments));
  }
}

void ChatFlow::saveChatQueue() {
  // Until the saved queue is restored, memory may lack what the file holds, and saving would
  // overwrite it.
  if (!state_.queues.chatQueueRestored) return;
  try {
    // savesQueue() decides for each thread whether its messages are written.
    state_.queues.chatQueue().save(state_.chatQueueURL(), [this](const UUID& thread, const std::vector<QueueItem>&) {
      return savesQueue(state_, thread);
    });
  } catch (const std::exception& e) {
    if (state_.log()) state_.log()->error(std::string("chat queue: ") + e.what());
  }
}

}  // namespace Orvane
