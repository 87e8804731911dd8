// The chat settings' history switch and "Delete All History…": the switch
// only tells the chat store; deleting stops every reply and agent, keeps only
// what private chats hold in memory, waits for every stopped agent to wind
// down and then wipes the stored chats and the memories learned from them.
#include <exception>
#include <filesystem>
#include <set>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>

#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AgentSessionControl.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

conc::Task<void> forgetChatMemoriesOffMain(std::shared_ptr<ChatKit::MemoryStore> memories) {
  co_await conc::hopTo(conc::globalExecutor());
  memories->forgetExtracted();
}

// The selection stays only when the store still has its thread (a private chat).
conc::Task<std::optional<UUID>> stillStored(std::shared_ptr<ChatKit::ChatStore> store, std::optional<UUID> selected) {
  if (!selected || !store) co_return std::nullopt;
  auto reading = readStoredThread(std::move(store), *selected);
  const auto found = co_await std::move(reading);
  co_return found ? selected : std::nullopt;
}

conc::Task<void> deleteStoredHistory(std::shared_ptr<AppState> self, ChatTurnControl& chat,
                                     conc::Task<void> sessionsStopped) {
  // A turn still winding down could otherwise write messages or checkpoint
  // files after the wipe and bring back what the person asked to delete.
  try {
    co_await std::move(sessionsStopped);
  } catch (...) {}
  const auto store = self->store();
  std::exception_ptr failure;
  if (store) {
    try {
      auto wiping = onChatStore(store, [](ChatKit::ChatStore& s) { s.deleteAllHistory(); });
      co_await std::move(wiping);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(failure))));
  } else {
    std::exception_ptr forgetting;
    if (const auto& memories = self->services().memories) {
      try {
        auto clearing = forgetChatMemoriesOffMain(memories);
        co_await std::move(clearing);
      } catch (...) {
        forgetting = std::current_exception();
      }
    }
    if (forgetting) {
      self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(forgetting))));
    } else {
      self->memory.memoryVersion.set(self->memory.memoryVersion() + 1);
    }
  }
  if (const auto chat = self->chats.selectedChatID()) {
    auto checking = stillStored(store, chat);
    if (!co_await std::move(checking) && self->chats.selectedChatID() == chat) {
      self->chats.selectedChatID.set(std::nullopt);
    }
  }
  if (const auto session = self->chats.selectedSessionID()) {
    auto checking = stillStored(store, session);
    if (!co_await std::move(checking) && self->chats.selectedSessionID() == session) {
      self->chats.selectedSessionID.set(std::nullopt);
    }
  }
  auto reloading = chat.reloadThreads();
  co_await std::move(reloading);
}

conc::Task<void> passHistorySwitch(std::shared_ptr<ChatKit::ChatStore> store, bool enabled) {
  if (!store) co_return;
  auto passing = onChatStore(store, [enabled](ChatKit::ChatStore& s) { s.setHistoryEnabled(enabled); });
  co_await std::move(passing);
}

}  // namespace

conc::Task<void> MemoryFlow::setHistoryEnabled(bool enabled) {
  const auto self = state_.shared_from_this();
  auto passing = passHistorySwitch(state_.services().store, enabled);
  co_await std::move(passing);
}

void MemoryFlow::deleteAllHistory() {
  chatFlow().stopTurns();

  std::set<UUID> privateThreads;
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (thread.isPrivate) privateThreads.insert(thread.id);
    }
  }

  state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) {
    for (const auto& thread : queue.threads()) {
      if (!privateThreads.contains(thread)) queue.removeAll(thread);
    }
  });
  if (!state_.queues.chatQueueRestored) {
    // Old waiting messages must not come back from a file never read.
    std::error_code ignored;
    std::filesystem::remove(state_.chatQueueURL(), ignored);
  }

  auto sessionsStopped = agentSessions().stopAllSessions();

  state_.queues.agentQueue = AgentKit::AgentQueueFile{};
  state_.queues.agentQueueKept.clear();
  saveAgentQueue(state_);

  for (auto& [thread, task] : state_.tasks.memoryIdleTasks) task.cancel();
  state_.tasks.memoryIdleTasks.clear();
  state_.memory.memoryTries.clear();
  state_.memory.memoryUsed.set({});

  conc::spawn(state_.services().mainExecutor,
              deleteStoredHistory(state_.shared_from_this(), chatFlow(), std::move(sessionsStopped)));
}

}  // namespace Orvane
