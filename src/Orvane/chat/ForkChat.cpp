/*
 * Forks a stored thread at a chosen message and moves the person to the result. forkChat refuses
 * on the spot while something is generating; otherwise it spawns runForkChat, which asks the store
 * for the fork, reloads the thread lists and only then selects the new thread. A failed fork ends
 * in an error status and leaves the shown chat as it was.
 */
#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// The flow is reached only while the state that owns it lives.
conc::Task<void> runForkChat(std::weak_ptr<AppState> weak, ChatFlow& chat, std::shared_ptr<ChatKit::ChatStore> store,
                             UUID thread, std::int64_t seq) {
  std::optional<ChatKit::ChatThread> forked;
  std::string failure;
  try {
    forked = co_await onChatStore(store, [thread, seq](ChatKit::ChatStore& s) { return s.forkThread(thread, seq); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Locked only after the store call, so a pending fork does not keep the state alive. `chat` may
  // be used only once this lock has succeeded.
  auto self = weak.lock();
  if (!self) co_return;
  if (!forked) {
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(failure)));
    co_return;
  }
  // The lists come first so that the new thread is in them when it is selected. reloadThreads
  // handles its own store failures, so the selection still follows one.
  co_await chat.reloadThreads();
  self->chats.screen.set(std::nullopt);
  self->chats.workMode.set(WorkMode::chat);
  self->chats.selectedChatID.set(forked->id);
}

}  // namespace

void ChatFlow::forkChat(const ChatKit::StoredMessage& from) {
  // An idle coding session may be forked; a running one or a streaming reply
  // may not.
  const auto agent = state_.activeAgent();
  if (state_.tasks.generationTask() || (agent && agent->isRunning())) {
    state_.status.status.set(StatusItem::error(
        OrvaneCore::UserFacingError::actionUnavailable("Wait for the reply to finish, then fork the chat.")));
    return;
  }
  if (!state_.services().store) return;
  conc::spawn(state_.services().mainExecutor,
              runForkChat(state_.weak_from_this(), *this, state_.services().store, from.threadID, from.seq));
}

}  // namespace Orvane
