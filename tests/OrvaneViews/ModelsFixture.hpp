// A root state for the Models and Downloads screens: a 16 GB machine, a
// real app database and model library and, when asked, the real download
// manager fetching from the local test hub; records to fill it with.
#pragma once

#include <memory>
#include <string>

#include <CatalogKit/CatalogueEntry.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace sql {
class Database;
}
namespace testsupport {
class TestHub;
}

namespace ModelsTest {

// The one hub of the test program, HF_ENDPOINT pointing at it.
testsupport::TestHub& hub();

class Fixture : public ViewsTest::FreshHome {
 protected:
  Fixture();
  ~Fixture() override;
  // Builds `state`; with the manager downloads go to the test hub. Given
  // `hubURL`, the Hugging Face client asks that address instead.
  void make(bool withManager = true, std::optional<std::string> hubURL = std::nullopt);
  void setPower(bool power);
  // Follows the download manager's events into the root state.
  void listen();
  // Runs the main executor and the Qt event loop until `done` holds.
  bool pump(const std::function<bool()>& done, int milliseconds = 10000);

 public:
  static CatalogKit::CatalogueVariant variant(std::string id, std::string engine, std::uint64_t bytes,
                                              std::optional<std::string> quant = "Q4_K_M");
  static CatalogKit::CatalogueModel model(std::string id, std::vector<CatalogKit::CatalogueVariant> variants);
  static CatalogKit::CatalogueEntry entry(CatalogKit::CatalogueModel model, std::optional<FitKit::FitLabel> fit);
  static DownloadKit::DownloadJob job(std::string localModelID, DownloadKit::DownloadState state,
                                      std::vector<std::uint64_t> fileSizes = {6'000'000});
  static StorageKit::LocalModel localModel(std::string id, OrvaneCore::ModelCapabilities capabilities = {});

 protected:
  void markLoaded(const std::string& id);
  // Sets the catalogue (with or without a document) and its entries.
  void setCatalogue(std::vector<CatalogKit::CatalogueEntry> entries, bool withDocument = true);

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  // The computer `make` gives the root state.
  HardwareKit::HardwareSnapshot hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8);
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<DownloadKit::DownloadManager> manager;
  std::shared_ptr<Orvane::AppState> state;
  std::optional<conc::TaskHandle<void>> listener;
};

}  // namespace ModelsTest
