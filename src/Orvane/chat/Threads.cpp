// The sidebar's edits of threads: each store call runs off the main executor
// and every edit ends by reloading the lists, so that the store stays the
// one source of truth. Store failures of the edits are ignored.
#include <exception>
#include <functional>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

using StoreEdit = std::function<void(ChatKit::ChatStore&)>;

// Runs the edit; true when it succeeded.
conc::Task<bool> editStore(std::shared_ptr<ChatKit::ChatStore> store, StoreEdit edit) {
  // A missing store counts as a failed edit, so callers need no check of their own.
  if (!store) co_return false;
  try {
    co_await onChatStore(store, std::move(edit));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// The edit's result is dropped on purpose: the reload follows either way and shows what the store
// really holds.
conc::Task<void> editThenReload(std::shared_ptr<AppState> self, ChatFlow& chat, StoreEdit edit) {
  co_await editStore(self->store(), std::move(edit));
  co_await chat.reloadThreads();
}

conc::Task<std::int64_t> forgetThreadMemories(std::shared_ptr<ChatKit::MemoryStore> memories, UUID thread) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return memories->forgetSession(thread);
}

// The steps depend on their order: the agent comes to rest before its thread is deleted, the
// memories go only after a successful deletion, and the selection is cleared before the lists
// reload. The shared pointer keeps the controller alive here, although the state's map no longer
// holds it.
conc::Task<void> deleteStoredThread(std::shared_ptr<AppState> self, ChatFlow& chat, UUID id,
                                    std::shared_ptr<AgentController> controller) {
  if (controller) {
    auto stopping = controller->waitUntilIdle();
    co_await std::move(stopping);
  }
  StoreEdit deletion = [id](ChatKit::ChatStore& s) { s.deleteThread(id); };
  const bool deleted = co_await editStore(self->store(), std::move(deletion));
  // A thread that stays keeps its memories.
  if (const auto& memories = self->services().memories; deleted && memories) {
    try {
      // The version rises only when something was forgotten; a count of 0 leaves it alone.
      if (co_await forgetThreadMemories(memories, id) > 0)
        self->memory.memoryVersion.set(self->memory.memoryVersion() + 1);
    } catch (const std::exception&) {}
  }
  // Compared now and not when the deletion was requested, since another thread may have been
  // selected while this task waited.
  if (self->chats.selectedChatID() == id) self->chats.selectedChatID.set(std::nullopt);
  if (self->chats.selectedSessionID() == id) self->chats.selectedSessionID.set(std::nullopt);
  co_await chat.reloadThreads();
}

}  // namespace

// Searches from the newest message back and passes over assistant messages without text: with
// replies "A", "B" and an empty last one, the result is "B".
std::optional<std::string> ChatFlow::lastReplyText() const {
  const auto& shown = state_.chats.messages();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->role == EngineKit::ChatRole::assistant && !it->content.empty()) return it->content;
  }
  return std::nullopt;
}

void ChatFlow::renameThread(const UUID& id, std::string raw) {
  // A title of nothing but whitespace trims to empty, and the thread keeps its old name.
  std::string title(OrvaneCore::TextUnits::trimmed(raw));
  if (title.empty()) return;
  conc::spawn(state_.services().mainExecutor,
              editThenReload(state_.shared_from_this(), *this,
                             [id, title](ChatKit::ChatStore& s) { s.renameThread(id, title); }));
}

conc::Task<void> ChatFlow::setPinned(UUID id, bool pinned) {
  StoreEdit edit = [id, pinned](ChatKit::ChatStore& s) { s.setPinned(id, pinned); };
  auto self = state_.shared_from_this();
  co_await editThenReload(self, *this, std::move(edit));
}

conc::Task<void> ChatFlow::setFolder(UUID id, std::optional<std::string> folder) {
  StoreEdit edit = [id, folder](ChatKit::ChatStore& s) { s.setFolder(id, folder); };
  auto self = state_.shared_from_this();
  co_await editThenReload(self, *this, std::move(edit));
}

conc::Task<void> ChatFlow::renameFolder(std::string old, std::optional<std::string> name) {
  StoreEdit edit = [old, name](ChatKit::ChatStore& s) { s.renameFolder(old, name); };
  auto self = state_.shared_from_this();
  co_await editThenReload(self, *this, std::move(edit));
}

// Does the edit and the reload itself, unlike its neighbours, because archiving has to clear the
// selection between the two. Restoring a thread leaves the selection as it is.
conc::Task<void> ChatFlow::setArchived(UUID id, bool archived) {
  const auto self = state_.shared_from_this();
  StoreEdit edit = [id, archived](ChatKit::ChatStore& s) { s.setArchived(id, archived); };
  co_await editStore(state_.services().store, std::move(edit));
  if (archived) {
    if (state_.chats.selectedChatID() == id) state_.chats.selectedChatID.set(std::nullopt);
    if (state_.chats.selectedSessionID() == id) state_.chats.selectedSessionID.set(std::nullopt);
  }
  co_await reloadThreads();
}

// Applies to the active thread and does nothing without one. The identifier is captured by value,
// so the edit stays with this thread if the user moves on before it runs. An absent level reaches
// the store as an empty optional.
void ChatFlow::setReasoningLevel(std::optional<OrvaneCore::ReasoningLevel> level) {
  const auto active = state_.activeThreadID();
  if (!active) return;
  std::optional<std::string> text;
  if (level) text = std::string(OrvaneCore::rawValue(*level));
  conc::spawn(state_.services().mainExecutor,
              editThenReload(state_.shared_from_this(), *this,
                             [id = *active, text](ChatKit::ChatStore& s) { s.setReasoningLevel(id, text); }));
}

// Everything held in memory for the thread is released here, before the call returns; waiting for
// the agent and deleting from the store follow in a spawned task.
void ChatFlow::deleteThread(const UUID& id) {
  // Only for the active thread, since stopTurns also interrupts the active agent, which would
  // otherwise belong to a different thread.
  if (state_.activeThreadID() == id) stopTurns();
  state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { queue.removeAll(id); });

  std::shared_ptr<AgentController> controller;
  if (const auto found = state_.agents.agents().find(id); found != state_.agents.agents().end()) {
    // The local copy is taken before the entry is erased, because erasing drops the map's share in
    // the controller, which is still needed for the shutdown and the wait.
    controller = found->second;
    state_.agents.agents.modify([&](AgentsState::Controllers& all) { all.erase(id); });
  }
  if (controller) controller->shutDown();

  state_.queues.agentQueue.setTexts({}, id);
  state_.queues.agentQueueKept.erase(id);
  // Saved after both removals, so that the saved queue is written from the state without this
  // thread's texts.
  saveAgentQueue(state_);

  // Cancelled before the entry is erased, as the handle needed for cancelling goes with it.
  if (const auto idle = state_.tasks.memoryIdleTasks.find(id); idle != state_.tasks.memoryIdleTasks.end()) {
    idle->second.cancel();
    state_.tasks.memoryIdleTasks.erase(idle);
  }
  state_.memory.memoryTries.erase(id);

  conc::spawn(state_.services().mainExecutor,
              deleteStoredThread(state_.shared_from_this(), *this, id, std::move(controller)));
}

}  // namespace Orvane
