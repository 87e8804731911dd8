// Follow-up suggestions: the id of the reply they would belong to, and a
// chosen prompt sent as the next message. Nothing fills the suggestions yet;
// every turn start, stop, work-mode change and message to a coding session
// clears them.
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

std::optional<UUID> AppState::lastReplyID() const {
  const auto& shown = chats.messages();
  if (shown.empty() || shown.back().role != EngineKit::ChatRole::assistant) return std::nullopt;
  return shown.back().id;
}

void AppState::sendFollowUp(std::string prompt) {
  if (tasks.followUpTask) tasks.followUpTask->cancel();
  tasks.followUpTask.reset();
  turn.followUps.set(std::nullopt);
  flows().chat.send(std::move(prompt));
}

}  // namespace Orvane
