// The chat queue read back once per launch: the waiting items of saved chats
// that still exist (with the attachments those chats still hold) go in front
// of anything queued meanwhile, ten at most; the files of items cut off by
// that limit are deleted, as nothing refers to them any more.
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

conc::Task<std::set<UUID>> attachmentIDs(std::shared_ptr<ChatKit::ChatStore> store, UUID thread) {
  std::set<UUID> ids;
  if (!store) co_return ids;
  co_await conc::hopTo(conc::globalExecutor());
  try {
    for (const auto& attachment : store->attachments(thread)) ids.insert(attachment.id);
  } catch (const std::exception&) {
    // A chat whose attachments cannot be read keeps none of them.
    ids.clear();
  }
  co_return ids;
}

// The attachments of the items that merging `restored` into `current` cuts
// off behind the limit.
std::vector<ChatKit::StoredAttachment> cutByMerge(const ChatKit::ChatQueue& current,
                                                  const ChatKit::ChatQueue& restored) {
  std::vector<ChatKit::StoredAttachment> out;
  ChatKit::ChatQueue merged = current;
  merged.merge(restored);
  for (const auto& [thread, items] : restored.waiting()) {
    const auto kept = merged.items(thread);
    std::vector<ChatKit::ChatQueue::Item> all = items;
    for (const auto& item : current.items(thread)) all.push_back(item);
    for (const auto& item : all) {
      const bool stays = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.id == item.id; });
      if (!stays) out.insert(out.end(), item.attachments.begin(), item.attachments.end());
    }
  }
  return out;
}

}  // namespace

conc::Task<void> LaunchFlow::restoreChatQueue() {
  const auto self = state_.shared_from_this();
  if (state_.queues.chatQueueRestored) co_return;
  auto restored = ChatKit::ChatQueue::load(state_.chatQueueURL(), state_.services().storeFiles);
  std::set<UUID> kept;
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (!thread.isPrivate) kept.insert(thread.id);
    }
  }
  std::map<UUID, std::set<UUID>> known;
  for (const auto& thread : restored.threads()) {
    if (!kept.contains(thread)) continue;
    auto reading = attachmentIDs(state_.services().store, thread);
    known[thread] = co_await std::move(reading);
  }
  restored.prune(kept, [&](const UUID& thread) { return known[thread]; });
  std::set<UUID> restoredIDs;
  for (const auto& [thread, items] : restored.waiting()) {
    for (const auto& item : items) restoredIDs.insert(item.id);
  }
  state_.queues.chatQueueKept.set(std::move(restoredIDs));
  state_.queues.chatQueueRestored = true;
  if (restored.waiting().empty()) {
    state_.flows().chat.saveChatQueue();  // a stale file goes
    co_return;
  }
  auto cut = cutByMerge(state_.queues.chatQueue(), restored);
  state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { queue.merge(restored); });
  if (!cut.empty())
    conc::spawn(state_.services().mainExecutor, deleteAttachmentsQuietly(state_.services().store, std::move(cut)));
}

}  // namespace Orvane
