// Drafting a SKILL.md from the conversation on screen with the loaded chat
// model. Nothing is stored: the sheet that asked shows the text or the error.
#include <AgentKit/skills/SkillInstaller.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/SkillDraftError.hpp>

namespace Orvane {

using EngineKit::ChatRole;

conc::Task<std::string> ChatFlow::draftSkillFromChat() {
  const auto self = state_.shared_from_this();
  const auto chat = state_.loadedChatModel();
  if (!chat) {
    throw SkillDraftError(SkillDraftError::noChatModel,
                          "Load a model to draft a skill automatically, or edit the template below.");
  }
  std::vector<EngineKit::ChatMessage> kept;
  for (const auto& message : state_.chats.messages()) {
    if (message.role == ChatRole::user || message.role == ChatRole::assistant) kept.push_back(message.chatMessage());
  }
  if (kept.empty()) {
    throw SkillDraftError(SkillDraftError::noMessages, "Open a conversation with messages to draft a skill from it.");
  }
  const auto engine = loading_.chatEngine(*chat);
  auto stream = engine->streamChat(AgentKit::SkillInstaller::draftRequest(chat->modelID().rawValue(), kept));
  std::string text;
  while (auto chunk = co_await stream.next()) text += chunk->content;
  co_return AgentKit::SkillInstaller::cleanDraft(text);
}

}  // namespace Orvane
