// The chat settings' history switch and "Delete All History…": the switch
// only tells the chat store; deleting stops every reply and agent, keeps only
// what private chats hold in memory, waits for every stopped agent to wind
// down and then wipes the stored chats and the memories learned from them.
#include <exception>
#include <filesystem>
#include <set>
#include <vector>

#include <ChatKit/ChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

namespace {

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

conc::Task<void> forgetChatMemoriesOffMain(std::shared_ptr<ChatKit::MemoryStore> memories) {
  co_await conc::hopTo(conc::globalExecutor());
  memories->forgetExtracted();
}

// The selection stays only when the store still has its thread (a private chat).
conc::Task<std::optional<UUID>> stillStored(std::shared_ptr<ChatKit::ChatStore> store, std::optional<UUID> selected) {
  if (!selected || !store) co_return std::nullopt;
  const auto found = co_await readStoredThread(std::move(store), *selected);
  co_return found ? selected : std::nullopt;
}

conc::Task<void> deleteStoredHistory(std::shared_ptr<AppState> self,
                                     std::vector<std::shared_ptr<AgentController>> stopped) {
  // A turn still winding down could otherwise write messages or checkpoint
  // files after the wipe and bring back what the person asked to delete.
  if (self->chatCalls.agent.waitUntilStopped) {
    for (const auto& controller : stopped) {
      try {
        auto stopping = self->chatCalls.agent.waitUntilStopped(controller);
        co_await std::move(stopping);
      } catch (...) {}
    }
  }
  const auto store = self->store();
  std::exception_ptr failure;
  if (store) {
    try {
      co_await onChatStore(store, [](ChatKit::ChatStore& s) { s.deleteAllHistory(); });
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(failureText(failure))));
  } else {
    std::exception_ptr forgetting;
    if (const auto& memories = self->services().memories) {
      try {
        co_await forgetChatMemoriesOffMain(memories);
      } catch (...) {
        forgetting = std::current_exception();
      }
    }
    if (forgetting) {
      self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(failureText(forgetting))));
    } else {
      self->memory.memoryVersion.set(self->memory.memoryVersion() + 1);
    }
  }
  if (const auto chat = self->chats.selectedChatID()) {
    if (!co_await stillStored(store, chat) && self->chats.selectedChatID() == chat)
      self->chats.selectedChatID.set(std::nullopt);
  }
  if (const auto session = self->chats.selectedSessionID()) {
    if (!co_await stillStored(store, session) && self->chats.selectedSessionID() == session)
      self->chats.selectedSessionID.set(std::nullopt);
  }
  co_await self->reloadThreads();
}

conc::Task<void> passHistorySwitch(std::shared_ptr<ChatKit::ChatStore> store, bool enabled) {
  if (!store) co_return;
  co_await onChatStore(store, [enabled](ChatKit::ChatStore& s) { s.setHistoryEnabled(enabled); });
}

}  // namespace

conc::Task<void> AppState::setHistoryEnabled(bool enabled) {
  const auto self = shared_from_this();
  co_await passHistorySwitch(services_.store, enabled);
}

void AppState::deleteAllHistory() {
  stopGeneration();

  std::set<UUID> privateThreads;
  for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (thread.isPrivate) privateThreads.insert(thread.id);
    }
  }

  queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) {
    for (const auto& thread : queue.threads()) {
      if (!privateThreads.contains(thread)) queue.removeAll(thread);
    }
  });
  if (!queues.chatQueueRestored) {
    // Old waiting messages must not come back from a file never read.
    std::error_code ignored;
    std::filesystem::remove(chatQueueURL(), ignored);
  }

  std::vector<std::shared_ptr<AgentController>> stopped;
  for (const auto& [thread, controller] : agents.agents()) {
    if (!controller) continue;
    stopped.push_back(controller);
    if (chatCalls.agent.release) {
      chatCalls.agent.release(*controller);
    } else {
      controller->shutDown();
    }
  }
  agents.agents.set({});

  queues.agentQueue = AgentKit::AgentQueueFile{};
  queues.agentQueueKept.clear();
  if (chatCalls.saveAgentQueue) chatCalls.saveAgentQueue();

  for (auto& [thread, task] : tasks.memoryIdleTasks) task.cancel();
  tasks.memoryIdleTasks.clear();
  memory.memoryTries.clear();
  memory.memoryUsed.set({});

  conc::spawn(services_.mainExecutor, deleteStoredHistory(shared_from_this(), std::move(stopped)));
}

}  // namespace Orvane
