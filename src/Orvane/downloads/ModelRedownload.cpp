// Downloading the inspected model again after its files turned out damaged:
// only a model the application downloaded from its catalogue can be; it is
// unloaded, removed through the library and its catalogue variant downloaded
// afresh. Any other model gets a notice and the file chooser instead.
#include <exception>
#include <string>
#include <string_view>

#include <CatalogKit/Catalogue.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/library/ModelRemoval.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane {

using OrvaneCore::UserFacingError;
using StorageKit::LocalModel;

namespace {

constexpr std::string_view cannotRedownload =
    "This model wasn\u2019t downloaded by Orvane, so it can\u2019t be downloaded again. Choose the file again, or "
    "download it from the Models screen.";

conc::Task<void> redownloadTask(std::shared_ptr<AppState> self, DownloadsFlow& flow, LibraryFlow& libraryFlow,
                                std::shared_ptr<StorageKit::ModelLibrary> library, LocalModel model,
                                StorageKit::ModelsRoot root, CatalogKit::CatalogueModel catalogueModel,
                                CatalogKit::CatalogueVariant variant) {
  const bool removed = co_await deleteLibraryModelShowingFailure(self, library, model.id, std::move(root));
  if (!removed) co_return;
  co_await libraryFlow.refreshLibrary();
  // The new download keeps the library id, so the remembered load options
  // and speed results find it again.
  flow.startDownload(variant, catalogueModel);
  self->chats.screen.set(SidebarItem::downloads());
}

}  // namespace

void DownloadsFlow::redownloadInspectedModel() {
  if (const auto& current = state_.status.status();
      current && !std::holds_alternative<StatusItem::Loading>(current->value)) {
    state_.status.status.set(std::nullopt);
  }
  const auto refuse = [this] {
    state_.agents.agentNotice.set(std::string(cannotRedownload));
    library_.chooseModelFile();
  };

  const auto& inspected = state_.models.inspected();
  const auto model = inspected && inspected->libraryID ? state_.libraryModel(*inspected->libraryID) : std::nullopt;
  if (!model) return refuse();
  const auto& catalogue = state_.downloads.catalogue().catalogue;
  const auto found = catalogue ? catalogue->variant(model->id) : std::nullopt;
  if (!found) return refuse();
  const auto library = state_.services().library;
  if (!library) return refuse();

  if (state_.isLoaded(*model)) loading_.unloadModel(OrvaneCore::OrvaneModelID(model->id));
  conc::spawn(state_.services().mainExecutor,
              redownloadTask(state_.shared_from_this(), *this, library_, library, *model, state_.modelsRoot(),
                             *found->first, *found->second));
}

}  // namespace Orvane
