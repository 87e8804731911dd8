// The background download that onboarding started: finding its job, resuming
// it at launch and when the network comes back (with every download that
// failed for being offline), the timed retry's callback, and the note the
// status strip shows while it has not finished.
#include <DownloadKit/DownloadManager.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>

namespace Orvane {

using DownloadKit::DownloadJob;
using DownloadKit::DownloadState;
using OrvaneCore::UserFacingError;

// Absent when no upgrade was chosen or when the library already holds that model, so a finished
// upgrade turns the callers below into no-ops.
std::optional<DownloadJob> DownloadsFlow::upgradeJob() const {
  const auto& id = state_.services().settings.onboardingUpgradeVariantID();
  if (!id || state_.libraryModel(*id)) return std::nullopt;
  return downloadJob(*id);
}

void DownloadsFlow::resumeUpgradeAtLaunch() {
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  // The handler is set before start(), and it holds the state weakly, so a report that comes after
  // the state is gone does nothing.
  state_.upgradeRetry().onOnline = [weak, this] {
    if (const auto self = weak.lock()) resumeAfterNetworkReturn();
  };
  state_.upgradeRetry().start();
  const auto job = upgradeJob();
  // Only a failed job is resumed here; a paused one stays paused across a launch.
  if (job && job->state == DownloadState::failed) resumeDownload(job->id);
}

void DownloadsFlow::resumeAfterNetworkReturn() {
  const std::string offline = UserFacingError(UserFacingError::Case::offline).message();
  const auto upgrade = upgradeJob();
  for (const auto& job : state_.downloads.downloadJobs()) {
    if (job.state != DownloadState::failed) continue;
    // Other jobs are recognised by their stored error text, so a failed download resumes only if
    // that text equals the offline message exactly.
    if ((upgrade && job.id == upgrade->id) || job.error == offline) resumeDownload(job.id);
  }
}

// The passed job may be out of date, so the current one is looked up and must have the same id and
// still be failed.
void DownloadsFlow::retryUpgradeDownload(const DownloadJob& job) {
  const auto current = upgradeJob();
  if (current && current->id == job.id && current->state == DownloadState::failed) resumeDownload(current->id);
}

std::optional<std::pair<DownloadJob, std::string>> DownloadsFlow::upgradeDownloadNote() const {
  const auto job = upgradeJob();
  if (!job) return std::nullopt;
  if (job->state != DownloadState::failed && job->state != DownloadState::paused) return std::nullopt;
  // The dismissal is kept by model id, so the note for a different upgrade model still appears.
  if (state_.services().settings.onboardingUpgradeNoteDismissedID() == job->localModelID) return std::nullopt;
  std::string text = job->displayName();
  if (job->state == DownloadState::paused) {
    text += " didn’t download yet: it is paused.";
    return std::pair{*job, std::move(text)};
  }
  text += " didn’t download yet.";
  if (job->error) text += " " + *job->error;
  const auto& retry = state_.upgradeRetry();
  // For a job named "M" with the error "E." the note reads "M didn’t download yet. E. Orvane tries
  // again by itself."; after giving up, the last sentence is left out.
  if (!retry.gaveUp()) {
    text += retry.isOnline() ? " Orvane tries again by itself."
                             : " Orvane tries again by itself when the connection is back.";
  }
  return std::pair{*job, std::move(text)};
}

void DownloadsFlow::retryUpgradeDownloadNow() {
  const auto job = upgradeJob();
  if (!job) return;
  state_.upgradeRetry().reset();
  // Cleared only when it names this job, so another download's failure stays recorded.
  if (state_.downloads.lastFailedDownloadID() == job->id) state_.downloads.lastFailedDownloadID.set(std::nullopt);
  resumeDownload(job->id);
}

void DownloadsFlow::dismissUpgradeNote() {
  const auto job = upgradeJob();
  // Without a job the id is empty, which clears an earlier dismissal.
  std::optional<std::string> id = job ? std::optional(job->localModelID) : std::nullopt;
  if (state_.services().settings.onboardingUpgradeNoteDismissedID() != id) {
    state_.services().settings.onboardingUpgradeNoteDismissedID.set(std::move(id));
  }
}

}  // namespace Orvane
