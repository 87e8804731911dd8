// Following the download manager: its events applied to the main-thread job
// list and progress one at a time, with what a finished or failed download
// leads to (loading the new model, offering a switch, showing the error or
// handing the background download to its retry) and the idle callback.
#include <algorithm>
#include <cctype>
#include <limits>

#include <DownloadKit/DownloadManager.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/telemetry/UsageReports.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane {

using DownloadKit::DownloadEvent;
using DownloadKit::DownloadJob;
using DownloadKit::DownloadManager;
using OrvaneCore::UserFacingError;
using Case = OrvaneCore::UserFacingError::Case;

namespace {

using namespace std::chrono_literals;

// A model that also offers embeddings or reranking is not treated as a chat model, even if its
// chat capability is set.
bool downloadedModelCanChat(const StorageKit::LocalModel& model) {
  return model.capabilities.chat && !model.capabilities.embeddings && !model.capabilities.rerank;
}

// Waits for an event away from the main executor, for up to 200 ms. An empty result means that
// none came in that time, and lets the loop look again at cancellation and at the state's life.
conc::Task<std::optional<DownloadEvent>> nextDownloadEvent(std::shared_ptr<DownloadKit::DownloadEventQueue> queue) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return queue->next(200ms);
}

conc::Task<void> startManager(std::shared_ptr<DownloadManager> manager) {
  co_await conc::hopTo(conc::globalExecutor());
  manager->start();
}

// The flow is reached only while the root state, which keeps it, lives.
conc::Task<void> followDownloads(std::weak_ptr<AppState> weak, DownloadsFlow& flow,
                                 std::shared_ptr<DownloadManager> manager) {
  // Subscribed before the start, so that no event of the start is missed.
  const auto queue = manager->events();
  // Kept as text so that the error is logged once the state is locked again. A failed start does
  // not end the following: the job list is still refreshed and the loop still runs.
  std::optional<std::string> startFailure;
  try {
    co_await startManager(manager);
  } catch (const std::exception& e) {
    startFailure = e.what();
  }
  if (const auto self = weak.lock()) {
    if (startFailure && self->log()) self->log()->error("downloads: " + *startFailure);
    co_await flow.refreshDownloadJobs();
  }
  // Comes after the refresh, so that the resuming finds the job list already filled.
  if (const auto self = weak.lock()) flow.resumeUpgradeAtLaunch();
  for (;;) {
    if (co_await conc::isCancelled()) co_return;
    auto event = co_await nextDownloadEvent(queue);
    // The strong reference lasts for one event only. It keeps the state, and with it the flow,
    // alive while the event is handled, and lets the state end between two events.
    const auto self = weak.lock();
    if (!self) co_return;
    // Awaited before the next event is taken, so events are applied in their order and never
    // overlap.
    if (event) co_await flow.handleDownloadEvent(std::move(*event));
  }
}

DownloadInfo finishedDownloadFacts(const DownloadsFlow& flow, const DownloadJob& job) {
  // A download without recorded facts is still reported, with default values for them.
  DownloadInfo info = flow.downloadTelemetryFacts(job.localModelID).value_or(DownloadInfo{});
  // The expected size is preferred; the bytes received stand in when it is unknown.
  const std::uint64_t size = job.expectedBytes.value_or(job.receivedBytes);
  // The size is capped before the conversion, because a value above the signed maximum would turn
  // negative.
  info.sizeBytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Measured from the job's creation by the system clock, so pauses count too and a clock change
  // shifts the result.
  info.seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - job.createdAt).count();
  return info;
}

}  // namespace

conc::TaskHandle<void> DownloadsFlow::listenToDownloadEvents() {
  return conc::spawn(state_.services().mainExecutor,
                     followDownloads(state_.weak_from_this(), *this, state_.services().downloads));
}

// Applies one event to the state. Changes and removals edit the job list directly, while
// completions and failures read it anew from the manager before they act on the outcome. The value
// at the top and the check at the end frame every branch, so an early return in between would lose
// the idle callback.
conc::Task<void> DownloadsFlow::handleDownloadEvent(DownloadEvent event) {
  // Read before the event is applied, to be compared with the state after it.
  const bool wasActive = state_.hasActiveDownloads();
  auto dropProgress = [this](const std::string& id) {
    auto progress = state_.downloads.downloadProgress();
    // Progress is written only if an entry was removed, so observers are not woken for nothing.
    if (progress.erase(id) > 0) state_.downloads.downloadProgress.set(std::move(progress));
  };
  auto& settings = state_.services().settings;

  if (auto* changed = std::get_if<DownloadEvent::Changed>(&event.value)) {
    // Counts each change or removal applied to the list, before the list itself is written.
    ++jobChangesApplied_;
    auto jobs = state_.downloads.downloadJobs();
    const auto found = std::ranges::find(jobs, changed->job.id, &DownloadJob::id);
    // A job not seen before is appended; a known one is replaced in its place, so the order of the
    // list holds.
    if (found == jobs.end()) {
      jobs.push_back(changed->job);
    } else {
      *found = changed->job;
    }
    state_.downloads.downloadJobs.set(std::move(jobs));
    // A job that is no longer active, for example a paused or finished one, should not keep
    // showing its last progress.
    if (!DownloadKit::isActive(changed->job.state)) dropProgress(changed->job.id);
  } else if (auto* removed = std::get_if<DownloadEvent::Removed>(&event.value)) {
    ++jobChangesApplied_;
    auto jobs = state_.downloads.downloadJobs();
    std::erase_if(jobs, [&](const DownloadJob& job) { return job.id == removed->id; });
    state_.downloads.downloadJobs.set(std::move(jobs));
    dropProgress(removed->id);
  } else if (auto* progress = std::get_if<DownloadEvent::Progress>(&event.value)) {
    auto all = state_.downloads.downloadProgress();
    all[progress->progress.jobID] = progress->progress;
    state_.downloads.downloadProgress.set(std::move(all));
  } else if (auto* completed = std::get_if<DownloadEvent::Completed>(&event.value)) {
    const DownloadJob job = completed->job;
    const StorageKit::LocalModel model = completed->model;
    dropProgress(job.id);
    TelemetryEvent usage;
    usage.kind = TelemetryEvent::Kind::modelDownloadComplete;
    usage.download = finishedDownloadFacts(*this, job);
    state_.telemetry().send(usage);
    co_await refreshDownloadJobs();
    // The library is refreshed before the model is loaded or offered, so that it already lists the
    // new files.
    co_await library_.refreshLibrary();

    // This must run before the variant id is cleared further down, since it compares against it.
    // The model's arrival ends the retries and drops the dismissed note.
    if (settings.onboardingUpgradeVariantID() == model.id || settings.onboardingUpgradeNoteDismissedID() == model.id) {
      state_.upgradeRetry().reset();
      settings.onboardingUpgradeNoteDismissedID.set(std::nullopt);
    }
    // Read after the refreshes above, because a model may have been loaded or begun loading while
    // they were awaited.
    const auto chat = state_.loadedChatModel();
    const auto& current = state_.status.status();
    const bool loading = current && std::holds_alternative<StatusItem::Loading>(current->value);
    // With nothing loaded or loading, a new chat model is loaded at once. Otherwise it is only
    // offered, and only if it is the awaited upgrade or the current chat model is Apple's built-in
    // one. Any other download just joins the library.
    if (!chat && !loading && downloadedModelCanChat(model)) {
      loading_.loadModel(model);
      if (settings.onboardingUpgradeVariantID() == model.id) settings.onboardingUpgradeVariantID.set(std::nullopt);
    } else if (settings.onboardingUpgradeVariantID() == model.id ||
               (chat && chat->isAppleFoundation && downloadedModelCanChat(model))) {
      settings.onboardingUpgradeVariantID.set(std::nullopt);
      state_.models.readyUpgrade.set(model);
    }
  } else if (auto* failed = std::get_if<DownloadEvent::Failed>(&event.value)) {
    const DownloadJob job = failed->job;
    const UserFacingError error = failed->error;
    dropProgress(job.id);
    TelemetryEvent usage;
    usage.kind = TelemetryEvent::Kind::modelDownloadFail;
    usage.download = finishedDownloadFacts(*this, job);
    usage.download.errorClass = downloadErrorClass(error);
    state_.telemetry().send(usage);
    co_await refreshDownloadJobs();

    // The background upgrade fails without a message: its retry decides what follows. Any other
    // failure is shown and its job remembered.
    if (settings.onboardingUpgradeVariantID() == job.localModelID) {
      std::weak_ptr<AppState> weak = state_.weak_from_this();
      state_.upgradeRetry().handleFailure(error, [weak, this, job] {
        // Locking the state first also covers the flow, which the state keeps; the retry may run
        // minutes later.
        if (const auto self = weak.lock()) retryUpgradeDownload(job);
      });
    } else {
      state_.downloads.lastFailedDownloadID.set(job.id);
      state_.status.status.set(StatusItem::error(error));
    }
  } else if (std::holds_alternative<DownloadEvent::SetAside>(event.value)) {
    state_.status.status.set(StatusItem::error(UserFacingError::downloadFailed(
        "its saved record couldn't be read, so Orvane set it aside. The other downloads go on.")));
  }

  // Fires only when this event took the last active download away. An event that arrives while
  // nothing is active does not call it again.
  if (wasActive && !state_.hasActiveDownloads() && state_.onDownloadsIdle) state_.onDownloadsIdle();
}

}  // namespace Orvane
