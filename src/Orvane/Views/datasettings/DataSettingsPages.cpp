/*
 * Builds the models behind the data pages of the settings window and hands out plain pointers to
 * them. The constructor passes the shared state to every model, along with just the flows and
 * seams that model takes, and the accessors return those same pointers for as long as this object
 * lives.
 */
#include <Orvane/Views/datasettings/DataSettingsPages.hpp>

#include <Orvane/Views/datasettings/MemorySettingsModel.hpp>
#include <Orvane/Views/datasettings/PrivacySettingsModel.hpp>
#include <Orvane/Views/datasettings/StorageModelsModel.hpp>
#include <Orvane/Views/datasettings/StorageSettingsModel.hpp>
#include <Orvane/Views/datasettings/WebSearchSettingsModel.hpp>

namespace OrvaneViews {

DataSettingsPages::DataSettingsPages(Orvane::AppState& state, Flows flows, Seams seams, QObject* parent)
    : QObject(parent) {
  privacy_ = std::make_unique<PrivacySettingsModel>(state, flows.telemetry, std::move(seams.exportDiagnostics));
  webSearch_ = std::make_unique<WebSearchSettingsModel>(
      state, seams.keychain.value_or(OrvaneCore::Keychain::appService), std::move(seams.webSearchTransport));
  storage_ = std::make_unique<StorageSettingsModel>(state, flows.library, flows.downloads);
  // Parented to this object, so QObject deletes it. The QML property reads the member directly,
  // which is why there is no accessor below.
  memory_ = new MemorySettingsModel(state, flows.memory, this);
  storageModels_ = std::make_unique<StorageModelsModel>(state, flows.library, flows.agent);
}

// Defined here because unique_ptr needs the complete model types to delete them, and the header
// only forward-declares them.
DataSettingsPages::~DataSettingsPages() = default;

PrivacySettingsModel* DataSettingsPages::privacy() const { return privacy_.get(); }
WebSearchSettingsModel* DataSettingsPages::webSearch() const { return webSearch_.get(); }
StorageSettingsModel* DataSettingsPages::storage() const { return storage_.get(); }
StorageModelsModel* DataSettingsPages::storageModels() const { return storageModels_.get(); }

}  // namespace OrvaneViews

#include "moc_DataSettingsPages.cpp"
