// The sidebar's edits of threads: each store call runs off the main executor
// and every edit ends by reloading the lists, so that the store stays the
// one source of truth. Store failures of the edits are ignored.
#include <exception>
#include <functional>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

namespace {

using StoreEdit = std::function<void(ChatKit::ChatStore&)>;

// Runs the edit; true when it succeeded.
conc::Task<bool> editStore(std::shared_ptr<ChatKit::ChatStore> store, StoreEdit edit) {
  if (!store) co_return false;
  try {
    co_await onChatStore(store, std::move(edit));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

conc::Task<void> editThenReload(std::shared_ptr<AppState> self, StoreEdit edit) {
  co_await editStore(self->store(), std::move(edit));
  co_await self->reloadThreads();
}

conc::Task<std::int64_t> forgetThreadMemories(std::shared_ptr<ChatKit::MemoryStore> memories, UUID thread) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return memories->forgetSession(thread);
}

conc::Task<void> deleteStoredThread(std::shared_ptr<AppState> self, UUID id,
                                    std::shared_ptr<AgentController> controller) {
  if (controller && self->chatCalls.agent.waitUntilStopped) {
    auto stopping = self->chatCalls.agent.waitUntilStopped(controller);
    co_await std::move(stopping);
  }
  StoreEdit deletion = [id](ChatKit::ChatStore& s) { s.deleteThread(id); };
  const bool deleted = co_await editStore(self->store(), std::move(deletion));
  // A thread that stays keeps its memories.
  if (const auto& memories = self->services().memories; deleted && memories) {
    try {
      if (co_await forgetThreadMemories(memories, id) > 0)
        self->memory.memoryVersion.set(self->memory.memoryVersion() + 1);
    } catch (const std::exception&) {}
  }
  if (self->chats.selectedChatID() == id) self->chats.selectedChatID.set(std::nullopt);
  if (self->chats.selectedSessionID() == id) self->chats.selectedSessionID.set(std::nullopt);
  co_await self->reloadThreads();
}

const ChatKit::ChatThread* findThread(const AppState& state, const UUID& id) {
  for (const auto* list : {&state.chats.threads(), &state.chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (thread.id == id) return &thread;
    }
  }
  return nullptr;
}

}  // namespace

bool AppState::isThreadPrivate(const UUID& id, bool orElse) const {
  const auto* thread = findThread(*this, id);
  return thread ? thread->isPrivate : orElse;
}

std::optional<std::string> AppState::lastReplyText() const {
  const auto& shown = chats.messages();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->role == EngineKit::ChatRole::assistant && !it->content.empty()) return it->content;
  }
  return std::nullopt;
}

conc::Task<void> AppState::refreshAttachments(UUID thread) {
  const auto self = shared_from_this();
  const auto store = services_.store;
  std::vector<ChatKit::StoredAttachment> list;
  if (store) {
    try {
      auto read = [thread](ChatKit::ChatStore& s) { return s.attachments(thread); };
      list = co_await onChatStore(store, std::move(read));
    } catch (const std::exception&) {
      // Counts as none.
    }
  }
  if (activeThreadID() != thread) co_return;
  std::map<UUID, ChatKit::StoredAttachment> byID;
  for (const auto& a : list) byID.emplace(a.id, a);
  composer.attachmentsByID.set(std::move(byID));
  composer.attachmentURLs.set({});
  for (const auto& a : list) {
    auto locate = [a](ChatKit::ChatStore& s) { return s.fileURL(a); };
    const auto url = co_await onChatStore(store, std::move(locate));
    if (url) composer.attachmentURLs.modify([&](auto& urls) { urls[a.id] = *url; });
  }
}

void AppState::renameThread(const UUID& id, std::string raw) {
  std::string title(OrvaneCore::TextUnits::trimmed(raw));
  if (title.empty()) return;
  conc::spawn(services_.mainExecutor,
              editThenReload(shared_from_this(), [id, title](ChatKit::ChatStore& s) { s.renameThread(id, title); }));
}

conc::Task<void> AppState::setPinned(UUID id, bool pinned) {
  StoreEdit edit = [id, pinned](ChatKit::ChatStore& s) { s.setPinned(id, pinned); };
  auto self = shared_from_this();
  co_await editThenReload(self, std::move(edit));
}

conc::Task<void> AppState::setFolder(UUID id, std::optional<std::string> folder) {
  StoreEdit edit = [id, folder](ChatKit::ChatStore& s) { s.setFolder(id, folder); };
  auto self = shared_from_this();
  co_await editThenReload(self, std::move(edit));
}

conc::Task<void> AppState::renameFolder(std::string old, std::optional<std::string> name) {
  StoreEdit edit = [old, name](ChatKit::ChatStore& s) { s.renameFolder(old, name); };
  auto self = shared_from_this();
  co_await editThenReload(self, std::move(edit));
}

conc::Task<void> AppState::setArchived(UUID id, bool archived) {
  const auto self = shared_from_this();
  StoreEdit edit = [id, archived](ChatKit::ChatStore& s) { s.setArchived(id, archived); };
  co_await editStore(services_.store, std::move(edit));
  if (archived) {
    if (chats.selectedChatID() == id) chats.selectedChatID.set(std::nullopt);
    if (chats.selectedSessionID() == id) chats.selectedSessionID.set(std::nullopt);
  }
  co_await reloadThreads();
}

void AppState::setReasoningLevel(std::optional<OrvaneCore::ReasoningLevel> level) {
  const auto active = activeThreadID();
  if (!active) return;
  std::optional<std::string> text;
  if (level) text = std::string(OrvaneCore::rawValue(*level));
  conc::spawn(services_.mainExecutor, editThenReload(shared_from_this(), [id = *active, text](ChatKit::ChatStore& s) {
                s.setReasoningLevel(id, text);
              }));
}

void AppState::deleteThread(const UUID& id) {
  if (activeThreadID() == id) stopGeneration();
  queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { queue.removeAll(id); });

  std::shared_ptr<AgentController> controller;
  if (const auto found = agents.agents().find(id); found != agents.agents().end()) {
    controller = found->second;
    agents.agents.modify([&](AgentsState::Controllers& all) { all.erase(id); });
  }
  if (controller && chatCalls.agent.release) chatCalls.agent.release(*controller);

  queues.agentQueue.setTexts({}, id);
  queues.agentQueueKept.erase(id);
  if (chatCalls.saveAgentQueue) chatCalls.saveAgentQueue();

  if (const auto idle = tasks.memoryIdleTasks.find(id); idle != tasks.memoryIdleTasks.end()) {
    idle->second.cancel();
    tasks.memoryIdleTasks.erase(idle);
  }
  memory.memoryTries.erase(id);

  conc::spawn(services_.mainExecutor, deleteStoredThread(shared_from_this(), id, std::move(controller)));
}

}  // namespace Orvane
