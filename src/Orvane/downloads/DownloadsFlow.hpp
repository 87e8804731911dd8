// Downloads started and steered from the application: a catalogue variant
// made into a download request, pause, resume, cancel and clear, the number
// of downloads at once, the main-thread copy of the job table, the manager's
// events applied one at a time, the background download that onboarding
// started, and a damaged model downloaded again. The manager's calls block on
// its lock, so each runs on the shared pool and the task comes back to the
// main executor before it touches the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <CatalogKit/CatalogueModel.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <DownloadKit/DownloadRequest.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/telemetry/Telemetry.hpp>

namespace DownloadKit {
class DownloadManager;
}

namespace Orvane {

class AppState;
class CatalogueFlow;
class LibraryFlow;
class LoadRoad;

class DownloadsFlow {
 public:
  DownloadsFlow(AppState& state, LoadRoad& loading, LibraryFlow& library, CatalogueFlow& catalogue)
      : state_(state), loading_(loading), library_(library), catalogue_(catalogue) {}
  DownloadsFlow(const DownloadsFlow&) = delete;
  DownloadsFlow& operator=(const DownloadsFlow&) = delete;

  void startDownload(const CatalogKit::CatalogueVariant& variant,
                     const std::optional<CatalogKit::CatalogueModel>& model = std::nullopt);
  // The request a catalogue download makes; none when the variant has no file.
  std::optional<DownloadKit::DownloadRequest> downloadRequest(
      const CatalogKit::CatalogueVariant& variant, const std::optional<CatalogKit::CatalogueModel>& model) const;
  void pauseDownload(const std::string& id);
  void resumeDownload(const std::string& id);
  void cancelDownload(const std::string& id);
  void clearFinishedDownloads();
  void setConcurrentDownloads(std::int64_t count);
  conc::Task<void> refreshDownloadJobs();
  // Runs a call to the download manager off the main executor; its error goes
  // to the status. The job list is refreshed either way.
  conc::Task<void> performDownloadAction(std::function<void(DownloadKit::DownloadManager&)> action);
  std::optional<DownloadKit::DownloadJob> downloadJob(std::string_view localModelID) const;
  bool retryLastFailedDownload();
  // The catalogue facts of a download's usage events; none when the catalogue
  // does not know the model.
  std::optional<DownloadInfo> downloadTelemetryFacts(std::string_view localModelID) const;

  // Subscribes, starts the manager, refreshes, resumes the upgrade download,
  // then applies every event in order while the root state exists.
  conc::TaskHandle<void> listenToDownloadEvents();
  conc::Task<void> handleDownloadEvent(DownloadKit::DownloadEvent event);

  // The background download of onboarding.
  std::optional<DownloadKit::DownloadJob> upgradeJob() const;
  void resumeUpgradeAtLaunch();
  void resumeAfterNetworkReturn();
  void retryUpgradeDownload(const DownloadKit::DownloadJob& job);
  std::optional<std::pair<DownloadKit::DownloadJob, std::string>> upgradeDownloadNote() const;
  void retryUpgradeDownloadNow();
  void dismissUpgradeNote();

  // Downloads the inspected model again after its files turned out damaged;
  // returns at once and finishes in a task.
  void redownloadInspectedModel();

 private:
  AppState& state_;
  LoadRoad& loading_;
  LibraryFlow& library_;
  CatalogueFlow& catalogue_;
  // Job changes applied from the manager's events, counted so that a reading
  // of the whole list that overlapped one is not laid over the newer state.
  std::uint64_t jobChangesApplied_ = 0;
};

}  // namespace Orvane
