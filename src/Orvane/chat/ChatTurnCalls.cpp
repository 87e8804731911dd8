// Gives the chat flow the built-in catalogue its turns read presets from and
// the root state the saving of the chat queue; what is set already is kept.
#include <CatalogKit/CatalogueStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/BuiltInCatalogue.hpp>

namespace Orvane {

void ChatFlow::installChatTurnCalls() {
  if (!state_.builtInCatalogue) {
    const auto& catalogues = state_.services().catalogueStore;
    state_.builtInCatalogue = std::make_shared<BuiltInCatalogue>(catalogues ? catalogues->configuration().bundledURL
                                                                            : BuiltInCatalogue::besideProgram());
  }
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  if (!state_.hooks().saveChatQueue) {
    state_.hooks().saveChatQueue = [weak] {
      if (const auto self = weak.lock()) self->flows().chat.saveChatQueue();
    };
  }
}

}  // namespace Orvane
