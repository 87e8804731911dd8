// The settings window's data pages (privacy, web search and storage),
// made once with the window and handed to QML as one object.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class PrivacySettingsModel;
class WebSearchSettingsModel;
class StorageSettingsModel;
class StorageModelsModel;

class DataSettingsPages final : public QObject {
  Q_OBJECT
  // The pages' models, held by this object (unique_ptr members, the memory
  // page a child); QML reads them through properties and never owns them.
  Q_PROPERTY(QObject* privacy READ privacy CONSTANT)
  Q_PROPERTY(QObject* webSearch READ webSearch CONSTANT)
  Q_PROPERTY(QObject* storage READ storage CONSTANT)
  Q_PROPERTY(QObject* memory MEMBER memory_ CONSTANT)
  Q_PROPERTY(QObject* storageModels READ storageModels CONSTANT)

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

  DataSettingsPages(Orvane::AppState& state, Seams seams, QObject* parent = nullptr);
  ~DataSettingsPages() override;

  QObject* privacy() const;
  QObject* webSearch() const;
  QObject* storage() const;
  QObject* storageModels() const;

 private:
  std::unique_ptr<PrivacySettingsModel> privacy_;
  std::unique_ptr<WebSearchSettingsModel> webSearch_;
  std::unique_ptr<StorageSettingsModel> storage_;
  QObject* memory_ = nullptr;  // a child of this object
  std::unique_ptr<StorageModelsModel> storageModels_;
};

}  // namespace OrvaneViews
