// Fills the chat flow's calls for the turn's settings, the title step, the
// chat queue's continuation; calls already set are kept.
#include <CatalogKit/CatalogueStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/BuiltInCatalogue.hpp>

namespace Orvane {

namespace {

conc::Task<ChatKit::GenerationSettings> completeFor(std::weak_ptr<AppState> weak, ChatKit::GenerationSettings settings,
                                                    TurnNotes notes, UUID thread) {
  const auto self = weak.lock();
  if (!self) co_return settings;
  auto completing = self->flows().chat.completeTurnSettings(std::move(settings), std::move(notes), thread);
  co_return co_await std::move(completing);
}

}  // namespace

void ChatFlow::installChatTurnCalls() {
  if (!state_.builtInCatalogue) {
    const auto& catalogues = state_.services().catalogueStore;
    state_.builtInCatalogue = std::make_shared<BuiltInCatalogue>(catalogues ? catalogues->configuration().bundledURL
                                                                            : BuiltInCatalogue::besideProgram());
  }
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  auto& c = state_.chatCalls;
  if (!c.completeSettings) {
    c.completeSettings = [weak](ChatKit::GenerationSettings settings, TurnNotes notes, UUID thread) {
      return completeFor(weak, std::move(settings), std::move(notes), thread);
    };
  }
  if (!c.startTitleTask) {
    c.startTitleTask = [weak](std::shared_ptr<const ChatKit::ChatSession> session) {
      if (const auto self = weak.lock()) self->flows().chat.startTitleTask(std::move(session));
    };
  }
  if (!c.continueChatQueue) {
    c.continueChatQueue = [weak](UUID thread) {
      if (const auto self = weak.lock()) self->flows().chat.continueChatQueue(thread);
    };
  }
}

}  // namespace Orvane
