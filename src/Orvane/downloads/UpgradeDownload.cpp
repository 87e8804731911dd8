// The background download that onboarding started: finding its job, resuming
// it at launch and when the network comes back (with every download that
// failed for being offline), the timed retry's callback, and the note the
// status strip shows while it has not finished.
#include <DownloadKit/DownloadManager.hpp>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

using DownloadKit::DownloadJob;
using DownloadKit::DownloadState;
using OrvaneCore::UserFacingError;

std::optional<DownloadJob> AppState::upgradeJob() const {
  const auto& id = services_.settings.onboardingUpgradeVariantID();
  if (!id || libraryModel(*id)) return std::nullopt;
  return downloadJob(*id);
}

void AppState::resumeUpgradeAtLaunch() {
  std::weak_ptr<AppState> weak = weak_from_this();
  upgradeRetry().onOnline = [weak] {
    if (const auto self = weak.lock()) self->resumeAfterNetworkReturn();
  };
  upgradeRetry().start();
  const auto job = upgradeJob();
  if (job && job->state == DownloadState::failed) resumeDownload(job->id);
}

void AppState::resumeAfterNetworkReturn() {
  const std::string offline = UserFacingError(UserFacingError::Case::offline).message();
  const auto upgrade = upgradeJob();
  for (const auto& job : downloads.downloadJobs()) {
    if (job.state != DownloadState::failed) continue;
    if ((upgrade && job.id == upgrade->id) || job.error == offline) resumeDownload(job.id);
  }
}

void AppState::retryUpgradeDownload(const DownloadJob& job) {
  const auto current = upgradeJob();
  if (current && current->id == job.id && current->state == DownloadState::failed) resumeDownload(current->id);
}

std::optional<std::pair<DownloadJob, std::string>> AppState::upgradeDownloadNote() const {
  const auto job = upgradeJob();
  if (!job) return std::nullopt;
  if (job->state != DownloadState::failed && job->state != DownloadState::paused) return std::nullopt;
  if (services_.settings.onboardingUpgradeNoteDismissedID() == job->localModelID) return std::nullopt;
  std::string text = job->displayName();
  if (job->state == DownloadState::paused) {
    text += " didn’t download yet: it is paused.";
    return std::pair{*job, std::move(text)};
  }
  text += " didn’t download yet.";
  if (job->error) text += " " + *job->error;
  const auto& retry = upgradeRetry();
  if (!retry.gaveUp()) {
    text += retry.isOnline() ? " Orvane tries again by itself."
                             : " Orvane tries again by itself when the connection is back.";
  }
  return std::pair{*job, std::move(text)};
}

void AppState::retryUpgradeDownloadNow() {
  const auto job = upgradeJob();
  if (!job) return;
  upgradeRetry().reset();
  if (downloads.lastFailedDownloadID() == job->id) downloads.lastFailedDownloadID.set(std::nullopt);
  resumeDownload(job->id);
}

void AppState::dismissUpgradeNote() {
  const auto job = upgradeJob();
  std::optional<std::string> id = job ? std::optional(job->localModelID) : std::nullopt;
  if (services_.settings.onboardingUpgradeNoteDismissedID() != id) {
    services_.settings.onboardingUpgradeNoteDismissedID.set(std::move(id));
  }
}

}  // namespace Orvane
