// The chat queue read back once per launch: the waiting items of threads that
// still exist (with attachments those threads still hold) go in front of
// anything queued meanwhile.
#include <Orvane/AppState.hpp>

#include <exception>

#include <ChatKit/ChatStore.hpp>

namespace Orvane {

conc::Task<void> AppState::restoreChatQueue() {
  const auto self = shared_from_this();
  if (queues.chatQueueRestored) co_return;
  auto restored = ChatKit::ChatQueue::load(chatQueueURL());
  std::set<UUID> threads;
  for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
    for (const auto& thread : *list) threads.insert(thread.id);
  }
  const auto store = services_.store;
  restored.prune(threads, [&](const UUID& thread) {
    std::set<UUID> ids;
    if (!store) return ids;
    try {
      for (const auto& attachment : store->attachments(thread)) ids.insert(attachment.id);
    } catch (const std::exception&) {
      // A thread whose attachments cannot be read keeps none of them.
    }
    return ids;
  });
  queues.chatQueueRestored = true;
  if (restored == ChatKit::ChatQueue{}) {
    if (services_.hooks.saveChatQueue) services_.hooks.saveChatQueue();
    co_return;
  }
  queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { queue.merge(restored); });
}

}  // namespace Orvane
