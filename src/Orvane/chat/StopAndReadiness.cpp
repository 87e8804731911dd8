// Stopping the reply being produced, and whether a turn may start now or a
// message sent now would wait.
#include <filesystem>
#include <system_error>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

// Cancels the follow-up and title tasks first, then the running chat turn, and finally interrupts
// the active agent, which happens whether or not a chat turn was running.
void ChatFlow::stopTurns() {
  if (state_.tasks.followUpTask) state_.tasks.followUpTask->cancel();
  state_.tasks.followUpTask.reset();
  state_.turn.followUps.set(std::nullopt);
  // The title task stays set, cancelled.
  if (state_.tasks.titleTask) state_.tasks.titleTask->cancel();
  if (const auto running = state_.tasks.generationTask()) {
    running->cancel();
    if (state_.turn.generationTurnID) {
      // The turn's identifier and task are recorded before clearTurnState, while the identifier is
      // still at hand. The streamed text is likewise copied into its message first, as it is read
      // from the same turn state.
      state_.tasks.stoppingTurn = StoppingTurn{*state_.turn.generationTurnID, *running};
      // What streamed so far stays on screen; the stopped turn's store
      // writes are its own.
      if (const auto id = state_.turn.streamingMessageID()) {
        const auto& shown = state_.chats.messages();
        for (std::size_t i = 0; i < shown.size(); ++i) {
          if (shown[i].id != *id) continue;
          const std::string text = state_.turn.streamingText();
          const std::string reasoning = state_.turn.streamingReasoning();
          state_.chats.messages.modify([&](std::vector<ChatKit::StoredMessage>& list) {
            list[i].content = text;
            // With no streamed reasoning, the message keeps whatever reasoning it already had.
            if (!reasoning.empty()) list[i].reasoning = reasoning;
          });
          break;
        }
      }
      clearTurnState();
    }
  }
  if (const auto agent = state_.activeAgent()) agent->interrupt();
}

// The first checks hold for both work modes: a loaded chat model, no generation task, no running
// agent and no load in progress. Chat mode needs no more, while code mode also needs an existing
// project folder, coding to be available and an agent.
bool ChatFlow::canStartTurn() const {
  if (!state_.loadedChatModel()) return false;
  if (state_.tasks.generationTask()) return false;
  const auto agent = state_.activeAgent();
  if (agent && agent->isRunning()) return false;
  if (const auto& item = state_.status.status(); item && std::holds_alternative<StatusItem::Loading>(item->value)) {
    return false;
  }
  if (state_.chats.workMode() == WorkMode::chat) return true;
  if (projectFolderMissing()) return false;
  if (agent_.codingUnavailableReason()) return false;
  return agent != nullptr;
}

// In code mode a running agent makes the message wait. In chat mode the queue must be on and the
// reply being generated must belong to the active thread; a reply in another thread gives false.
bool ChatFlow::sendWillWait() const {
  if (!state_.loadedChatModel()) return false;
  if (state_.chats.workMode() == WorkMode::code) {
    const auto agent = state_.activeAgent();
    return agent && agent->isRunning();
  }
  if (!state_.queues.chatQueueOn || !state_.tasks.generationTask()) return false;
  const auto generating = state_.turn.generatingThreadID();
  return generating && generating == state_.activeThreadID();
}

bool ChatFlow::projectFolderMissing() const {
  if (state_.chats.workMode() != WorkMode::code) return false;
  const auto project = state_.activeProject();
  if (!project) return false;
  // The error_code overload keeps a failed check of the path from throwing.
  std::error_code error;
  return !std::filesystem::exists(project->rootPath, error);
}

}  // namespace Orvane
