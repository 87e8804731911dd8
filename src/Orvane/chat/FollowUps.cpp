// Follow-up suggestions: the id of the reply they would belong to, and a
// chosen prompt sent as the next message. Nothing fills the suggestions yet;
// every turn start, stop, work-mode change and message to a coding session
// clears them.
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

std::optional<UUID> ChatFlow::lastReplyID() const {
  const auto& shown = state_.chats.messages();
  if (shown.empty() || shown.back().role != EngineKit::ChatRole::assistant) return std::nullopt;
  return shown.back().id;
}

void ChatFlow::sendFollowUp(std::string prompt) {
  if (state_.tasks.followUpTask) state_.tasks.followUpTask->cancel();
  state_.tasks.followUpTask.reset();
  state_.turn.followUps.set(std::nullopt);
  send(std::move(prompt));
}

}  // namespace Orvane
