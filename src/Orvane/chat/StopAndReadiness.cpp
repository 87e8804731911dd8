// Stopping the reply being produced, and whether a turn may start now or a
// message sent now would wait.
#include <filesystem>
#include <system_error>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AppState::stopTurns() {
  if (tasks.followUpTask) tasks.followUpTask->cancel();
  tasks.followUpTask.reset();
  turn.followUps.set(std::nullopt);
  // The title task stays set, cancelled.
  if (tasks.titleTask) tasks.titleTask->cancel();
  if (const auto running = tasks.generationTask()) {
    running->cancel();
    if (turn.generationTurnID) {
      tasks.stoppingTurn = StoppingTurn{*turn.generationTurnID, *running};
      // What streamed so far stays on screen; the stopped turn's store
      // writes are its own.
      if (const auto id = turn.streamingMessageID()) {
        const auto& shown = chats.messages();
        for (std::size_t i = 0; i < shown.size(); ++i) {
          if (shown[i].id != *id) continue;
          const std::string text = turn.streamingText();
          const std::string reasoning = turn.streamingReasoning();
          chats.messages.modify([&](std::vector<ChatKit::StoredMessage>& list) {
            list[i].content = text;
            if (!reasoning.empty()) list[i].reasoning = reasoning;
          });
          break;
        }
      }
      flows().chat.clearTurnState();
    }
  }
  if (const auto agent = activeAgent(); agent && chatCalls.agent.interrupt) chatCalls.agent.interrupt(*agent);
}

bool AppState::canStartTurn() const {
  if (!loadedChatModel()) return false;
  if (tasks.generationTask()) return false;
  const auto agent = activeAgent();
  if (agent && agent->isRunning()) return false;
  if (const auto& item = status.status(); item && std::holds_alternative<StatusItem::Loading>(item->value)) {
    return false;
  }
  if (chats.workMode() == WorkMode::chat) return true;
  if (projectFolderMissing()) return false;
  if (chatCalls.agent.codingUnavailableReason && chatCalls.agent.codingUnavailableReason()) return false;
  return agent != nullptr;
}

bool AppState::sendWillWait() const {
  if (!loadedChatModel()) return false;
  if (chats.workMode() == WorkMode::code) {
    const auto agent = activeAgent();
    return agent && agent->isRunning();
  }
  if (!queues.chatQueueOn || !tasks.generationTask()) return false;
  const auto generating = turn.generatingThreadID();
  return generating && generating == activeThreadID();
}

bool AppState::projectFolderMissing() const {
  if (chats.workMode() != WorkMode::code) return false;
  const auto project = activeProject();
  if (!project) return false;
  std::error_code error;
  return !std::filesystem::exists(project->rootPath, error);
}

}  // namespace Orvane
