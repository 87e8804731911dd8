// The settings window's data pages (privacy, web search and storage),
// made once with the window and handed to QML as one object.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class DownloadsFlow;
class LibraryFlow;
class MemoryFlow;
class TelemetryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class PrivacySettingsModel;
class WebSearchSettingsModel;
class StorageSettingsModel;
class StorageModelsModel;
class MemorySettingsModel;

class DataSettingsPages final : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("Orvane/Views/datasettings/PrivacySettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/datasettings/StorageModelsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/datasettings/StorageSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/datasettings/WebSearchSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/datasettings/MemorySettingsModel.hpp")
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The pages' models, held by this object (unique_ptr members, the memory
  // page a child); QML reads them through properties and never owns them.
  Q_PROPERTY(OrvaneViews::PrivacySettingsModel* privacy READ privacy CONSTANT)
  Q_PROPERTY(OrvaneViews::WebSearchSettingsModel* webSearch READ webSearch CONSTANT)
  Q_PROPERTY(OrvaneViews::StorageSettingsModel* storage READ storage CONSTANT)
  Q_PROPERTY(OrvaneViews::MemorySettingsModel* memory MEMBER memory_ CONSTANT)
  Q_PROPERTY(OrvaneViews::StorageModelsModel* storageModels READ storageModels CONSTANT)

 public:
  // What the pages do through other parts of the application; empty members
  // use the root state's own operations.
  struct Seams {
    std::function<void()> exportDiagnostics;
    // Where the web-search keys are kept; the application's store by default.
    std::optional<OrvaneCore::Keychain> keychain;
    // How the test search sends its requests; libcurl by default.
    DocKit::WebSearchClient::Transport webSearchTransport;
  };

  // The flows the pages call, handed on to each page.
  struct Flows {
    Orvane::TelemetryFlow& telemetry;
    Orvane::LibraryFlow& library;
    Orvane::DownloadsFlow& downloads;
    Orvane::MemoryFlow& memory;
    Orvane::AgentFlow& agent;
  };

  DataSettingsPages(Orvane::AppState& state, Flows flows, Seams seams, QObject* parent = nullptr);
  ~DataSettingsPages() override;

  PrivacySettingsModel* privacy() const;
  WebSearchSettingsModel* webSearch() const;
  StorageSettingsModel* storage() const;
  StorageModelsModel* storageModels() const;

 private:
  std::unique_ptr<PrivacySettingsModel> privacy_;
  std::unique_ptr<WebSearchSettingsModel> webSearch_;
  std::unique_ptr<StorageSettingsModel> storage_;
  MemorySettingsModel* memory_ = nullptr;  // a child of this object
  std::unique_ptr<StorageModelsModel> storageModels_;
};

}  // namespace OrvaneViews
