// What the state knows of a thread: whether it is private, and the
// attachments of the shown thread with the files they are stored in.
#include <exception>
#include <map>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

// The pointer leads into one of the state's own lists, so it must not be kept across a change to
// them or a suspension. Archived threads are searched second.
const ChatKit::ChatThread* findThread(const AppState& state, const UUID& id) {
  for (const auto* list : {&state.chats.threads(), &state.chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (thread.id == id) return &thread;
    }
  }
  return nullptr;
}

}  // namespace

// The caller's fallback answers for a thread found in neither list.
bool ChatFlow::isThreadPrivate(const UUID& id, bool orElse) const {
  const auto* thread = findThread(state_, id);
  return thread ? thread->isPrivate : orElse;
}

conc::Task<void> ChatFlow::refreshAttachments(UUID thread) {
  // Holds the state alive across the suspensions below.
  const auto self = state_.shared_from_this();
  const auto store = state_.services().store;
  std::vector<ChatKit::StoredAttachment> list;
  if (store) {
    try {
      auto read = [thread](ChatKit::ChatStore& s) { return s.attachments(thread); };
      list = co_await onChatStore(store, std::move(read));
    } catch (const std::exception&) {
      // Counts as none.
    }
  }
  // Another thread may have become active during the read; its attachments must not be replaced by
  // this one's.
  if (state_.activeThreadID() != thread) co_return;
  std::map<UUID, ChatKit::StoredAttachment> byID;
  for (const auto& a : list) byID.emplace(a.id, a);
  state_.composer.attachmentsByID.set(std::move(byID));
  // The old locations go at once and the new ones arrive one by one, so an attachment can be
  // listed before its location is known. The loop uses the store unchecked because a missing store
  // leaves the list empty.
  state_.composer.attachmentURLs.set({});
  for (const auto& a : list) {
    auto locate = [a](ChatKit::ChatStore& s) { return s.fileURL(a); };
    const auto url = co_await onChatStore(store, std::move(locate));
    if (url) state_.composer.attachmentURLs.modify([&](auto& urls) { urls[a.id] = *url; });
  }
}

}  // namespace Orvane
