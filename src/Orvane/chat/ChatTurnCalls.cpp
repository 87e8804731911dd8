// Gives the chat flow the built-in catalogue its turns read presets from; one
// set already is kept.
#include <CatalogKit/CatalogueStore.hpp>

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
}

}  // namespace Orvane
