// Messages that wait in a chat's line while a reply runs: the next one goes
// out when a reply in the shown chat has finished; they can be edited,
// removed or sent at once, and are kept in "chat-queue.json".
#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

using QueueItem = ChatKit::ChatQueue::Item;

std::vector<QueueItem> AppState::queuedChats() const {
  if (chats.workMode() != WorkMode::chat) return {};
  const auto active = activeThreadID();
  if (!active) return {};
  return queues.chatQueue().items(*active);
}

bool AppState::hasKeptQueuedChats() const {
  const auto& kept = queues.chatQueueKept();
  for (const auto& item : queuedChats()) {
    if (kept.contains(item.id)) return true;
  }
  return false;
}

void AppState::sendNextQueuedChat() {
  if (chats.workMode() != WorkMode::chat || !canStartTurn()) return;
  const auto active = activeThreadID();
  if (!active) return;
  std::optional<QueueItem> next;
  queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { next = queue.takeNext(*active); });
  if (next) flows().chat.sendChat(next->text, next->attachments);
}

void AppState::continueChatQueue(const UUID& thread) {
  if (activeThreadID() != thread) return;
  const auto editing = queues.editingQueuedChat();
  if (editing) {
    const auto line = queuedChats();
    if (!line.empty() && line.front().id == *editing) {
      queues.chatQueueHeldForEdit = true;
      return;
    }
  }
  sendNextQueuedChat();
}

void AppState::editQueuedChat(const UUID& item) {
  const auto line = queuedChats();
  if (std::none_of(line.begin(), line.end(), [&](const QueueItem& i) { return i.id == item; })) return;
  queues.chatQueueHeldForEdit = false;
  queues.editingQueuedChat.set(item);
}

bool AppState::finishEditingQueuedChat(std::optional<std::string> text) {
  const auto editing = queues.editingQueuedChat();
  if (!editing) return false;
  bool saved = false;
  if (text) {
    const auto active = activeThreadID();
    if (!active) return false;
    queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { saved = queue.edit(*editing, *text, *active); });
    // An empty text on a message without files keeps the edit open.
    if (!saved) return false;
  } else {
    ChatKit::ChatQueue queue = queues.chatQueue();
    bool changed = false;
    for (const auto& thread : queue.threads()) changed = queue.removeIfEmpty(*editing, thread) || changed;
    if (changed) queues.chatQueue.set(std::move(queue));
  }
  queues.editingQueuedChat.set(std::nullopt);
  if (queues.chatQueueHeldForEdit) {
    queues.chatQueueHeldForEdit = false;
    sendNextQueuedChat();
  }
  return saved;
}

void AppState::removeQueuedChat(const UUID& item) {
  if (queues.editingQueuedChat() == item) {
    queues.editingQueuedChat.set(std::nullopt);
    queues.chatQueueHeldForEdit = false;
  }
  const auto active = activeThreadID();
  if (!active) return;
  std::optional<QueueItem> removed;
  queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { removed = queue.remove(item, *active); });
  if (removed && !removed->attachments.empty()) {
    conc::spawn(services_.mainExecutor, deleteAttachmentsQuietly(services_.store, removed->attachments));
  }
}

void AppState::saveChatQueue() {
  if (!queues.chatQueueRestored) return;
  try {
    queues.chatQueue().save(chatQueueURL(),
                            [this](const UUID& thread, const std::vector<QueueItem>&) { return savesQueue(thread); });
  } catch (const std::exception& e) {
    if (log()) log()->error(std::string("chat queue: ") + e.what());
  }
}

}  // namespace Orvane
