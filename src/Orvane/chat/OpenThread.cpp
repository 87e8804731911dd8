// Moving the person to a conversation: loading the thread that just became
// active, searching the stored messages and opening a search result.
#include <exception>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

namespace {

constexpr std::int64_t chatSearchLimit = 50;

conc::Task<void> loadThread(std::shared_ptr<AppState> self, UUID thread) {
  auto stored = co_await readStoredMessages(self->store(), thread);
  // A load for a thread left behind meanwhile is dropped.
  if (self->activeThreadID() == thread) {
    self->chats.messages.set(stored ? std::move(*stored) : std::vector<ChatKit::StoredMessage>{});
  }
  co_await self->refreshAttachments(thread);
}

}  // namespace

void AppState::openActiveThread() {
  const auto active = activeThreadID();
  flows().chat.discardAttachments(active);
  chats.editingMessageID.set(std::nullopt);
  if (const auto edited = queues.editingQueuedChat()) {
    ChatKit::ChatQueue queue = queues.chatQueue();
    bool changed = false;
    for (const auto& thread : queue.threads()) changed = queue.removeIfEmpty(*edited, thread) || changed;
    if (changed) queues.chatQueue.set(std::move(queue));
    queues.editingQueuedChat.set(std::nullopt);
    queues.chatQueueHeldForEdit = false;
  }
  if (!active) {
    chats.messages.set({});
    composer.attachmentsByID.set({});
    return;
  }
  conc::spawn(services_.mainExecutor, loadThread(shared_from_this(), *active));
}

conc::Task<std::vector<ChatKit::SearchHit>> AppState::searchChats(std::string raw) {
  const auto self = shared_from_this();
  std::string query(OrvaneCore::TextUnits::trimmed(raw));
  if (query.empty() || !services_.store) co_return std::vector<ChatKit::SearchHit>{};
  const auto scope =
      chats.workMode() == WorkMode::code ? ChatKit::ThreadScope::sessions() : ChatKit::ThreadScope::chats();
  try {
    auto search = [query, scope](ChatKit::ChatStore& s) { return s.search(query, scope, chatSearchLimit); };
    auto hits = co_await onChatStore(services_.store, std::move(search));
    co_return hits;
  } catch (const std::exception&) {
    co_return std::vector<ChatKit::SearchHit>{};
  }
}

void AppState::openSearchHit(const ChatKit::SearchHit& hit) {
  chats.screen.set(std::nullopt);
  chats.workMode.set(hit.projectID ? WorkMode::code : WorkMode::chat);
  setActiveThreadID(hit.threadID);
  chats.scrollTargetMessageID.set(hit.messageID);
}

}  // namespace Orvane
