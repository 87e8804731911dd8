// Moving the person to a conversation: loading the thread that just became
// active, searching the stored messages and opening a search result.
#include <exception>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

constexpr std::int64_t chatSearchLimit = 50;

// Runs beside whatever the person does next, so the active thread may change during the read;
// hence the check before the messages are shown.
conc::Task<void> loadThread(std::shared_ptr<AppState> self, ChatFlow& chat, UUID thread) {
  auto stored = co_await readStoredMessages(self->store(), thread);
  // A load for a thread left behind meanwhile is dropped.
  if (self->activeThreadID() == thread) {
    // When the read gives nothing, the list is emptied, so messages of the previous thread do not
    // stay under the new one.
    self->chats.messages.set(stored ? std::move(*stored) : std::vector<ChatKit::StoredMessage>{});
  }
  co_await chat.refreshAttachments(thread);
}

}  // namespace

// Ends what belonged to the conversation left behind, such as an edit in progress, before the new
// one is loaded.
void ChatFlow::openActiveThread() {
  const auto active = state_.activeThreadID();
  discardAttachments(active);
  state_.chats.editingMessageID.set(std::nullopt);
  if (const auto edited = state_.queues.editingQueuedChat()) {
    // Worked on as a copy, so the queue is set only if something was really removed.
    ChatKit::ChatQueue queue = state_.queues.chatQueue();
    bool changed = false;
    // The edited message may wait in a thread other than the active one, so each thread is tried.
    // The call stands left of `||` on purpose: the other way round, the first removal would skip
    // the remaining threads.
    for (const auto& thread : queue.threads()) changed = queue.removeIfEmpty(*edited, thread) || changed;
    if (changed) state_.queues.chatQueue.set(std::move(queue));
    state_.queues.editingQueuedChat.set(std::nullopt);
    state_.queues.chatQueueHeldForEdit = false;
  }
  // With no thread there is nothing to load, so the lists are emptied at once.
  if (!active) {
    state_.chats.messages.set({});
    state_.composer.attachmentsByID.set({});
    return;
  }
  conc::spawn(state_.services().mainExecutor, loadThread(state_.shared_from_this(), *this, *active));
}

conc::Task<std::vector<ChatKit::SearchHit>> ChatFlow::searchChats(std::string raw) {
  const auto self = state_.shared_from_this();
  std::string query(OrvaneCore::TextUnits::trimmed(raw));
  if (query.empty() || !state_.services().store) co_return std::vector<ChatKit::SearchHit>{};
  // Taken before the search starts: in code mode only sessions are searched, otherwise only chats.
  // A blank query never reaches the store.
  const auto scope =
      state_.chats.workMode() == WorkMode::code ? ChatKit::ThreadScope::sessions() : ChatKit::ThreadScope::chats();
  try {
    auto search = [query, scope](ChatKit::ChatStore& s) { return s.search(query, scope, chatSearchLimit); };
    auto hits = co_await onChatStore(state_.services().store, std::move(search));
    co_return hits;
  } catch (const std::exception&) {
    co_return std::vector<ChatKit::SearchHit>{};
  }
}

void ChatFlow::openSearchHit(const ChatKit::SearchHit& hit) {
  state_.chats.screen.set(std::nullopt);
  // The hit decides the mode: one with a project opens as a coding session, the rest as chats.
  state_.chats.workMode.set(hit.projectID ? WorkMode::code : WorkMode::chat);
  state_.setActiveThreadID(hit.threadID);
  state_.chats.scrollTargetMessageID.set(hit.messageID);
}

}  // namespace Orvane
