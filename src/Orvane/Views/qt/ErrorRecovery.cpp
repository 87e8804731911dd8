/*
 * Carries out the recovery an error names, by way of one switch in performRecovery. Most cases
 * first clear the error from the status line, then change the screen, open a window or start a
 * flow. Reloading a model and downloading it again leave the status line alone here. The catalogue
 * refresh and the engine check are spawned on the state's main executor, so the call does not wait
 * for them to end.
 */
#include <Orvane/Views/qt/ErrorRecovery.hpp>

#include <algorithm>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include <CatalogKit/HFClient.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace OrvaneViews {

using OrvaneCore::SettingsSection;
using OrvaneCore::UserFacingError;
using Recovery = UserFacingError::Recovery;

namespace {

void openSettings(Orvane::AppState& state, SettingsSection section) {
  // The tab is set only when it differs, and before the window opens, so the window comes up on
  // the right section. With no openSettingsWindow installed only the tab changes.
  if (state.links.settingsTab() != section) state.links.settingsTab.set(section);
  if (state.openSettingsWindow) state.openSettingsWindow();
}

// The task holds the state, which owns the flows, for as long as it runs.
conc::Task<void> checkEngines([[maybe_unused]] std::shared_ptr<Orvane::AppState> state,
                              Orvane::EngineUpdates& engines) {
  try {
    co_await engines.checkEngines(true);
  } catch (...) {
    // The check reports its own failures through the status line.
  }
}

}  // namespace

RecoveryFlows recoveryFlows(Orvane::AppFlows& flows) {
  // The result holds references, so it must not outlive the flows it was picked from.
  return {.downloads = flows.downloads,
          .catalogue = flows.catalogue,
          .engines = flows.engines,
          .loading = flows.loading,
          .library = flows.library,
          .chat = flows.chat};
}

void clearErrorStatus(Orvane::AppState& state) {
  const auto& status = state.status.status();
  if (status && !std::holds_alternative<Orvane::StatusItem::Loading>(status->value))
    state.status.status.set(std::nullopt);
}

std::string huggingFacePage(const Orvane::AppState& state, const std::string& repo) {
  // The name is checked before it becomes part of a URL; performRecovery takes the empty result to
  // mean that there is no page to open.
  if (!CatalogKit::isValidRepoID(repo)) return {};
  const std::string& base = state.hfClient() ? state.hfClient()->baseURL() : CatalogKit::HFClient::defaultBaseURL();
  return base + "/" + repo;
}

void performRecovery(Recovery recovery, const UserFacingError& error, Orvane::AppState& state,
                     const RecoveryFlows& flows) {
  switch (recovery) {
    case Recovery::retry: {
      clearErrorStatus(state);
      // Retry goes from the most specific step to the least: the last failed download is started
      // again; if that returns false but some job is still marked failed, the downloads screen is
      // shown; with no failed job the catalogue is refreshed.
      if (flows.downloads.retryLastFailedDownload()) return;
      const auto& jobs = state.downloads.downloadJobs();
      if (std::any_of(jobs.begin(), jobs.end(),
                      [](const auto& job) { return job.state == DownloadKit::DownloadState::failed; })) {
        state.chats.screen.set(Orvane::SidebarItem::downloads());
        return;
      }
      conc::spawn(state.mainExecutor(), flows.catalogue.refreshCatalogue(true));
      return;
    }
    // A load starts only with a model inspected and no load task present, so a load already
    // running is not joined by a second one.
    case Recovery::reloadModel:
      // The error stays until the new load puts its loading item up; with
      // nothing to load again it stays.
      if (state.models.inspected() && !state.tasks.loadTask()) flows.loading.loadInspected();
      return;
    case Recovery::pickSmallerModel:
      clearErrorStatus(state);
      state.chats.screen.set(Orvane::SidebarItem::models());
      return;
    case Recovery::redownload: flows.downloads.redownloadInspectedModel(); return;
    case Recovery::openStorage:
      clearErrorStatus(state);
      openSettings(state, SettingsSection::storage);
      return;
    case Recovery::checkForUpdates:
      clearErrorStatus(state);
      // shared_from_this needs a state that a shared_ptr already owns; otherwise it throws
      // std::bad_weak_ptr.
      conc::spawn(state.mainExecutor(), checkEngines(state.shared_from_this(), flows.engines));
      return;
    case Recovery::openHuggingFace:
      if (error.kind() == UserFacingError::Case::huggingFaceAccessRequired) {
        // get_if gives null when the payload holds no string. Then no page opens, but the status
        // is still cleared below.
        if (const auto* repo = std::get_if<std::string>(&error.payload())) {
          const auto page = huggingFacePage(state, *repo);
          if (!page.empty()) QDesktopServices::openUrl(QUrl(QString::fromStdString(page)));
        }
      }
      clearErrorStatus(state);
      return;
    case Recovery::openHuggingFaceSettings:
      clearErrorStatus(state);
      openSettings(state, SettingsSection::huggingFace);
      return;
    case Recovery::openEngineSettings:
      clearErrorStatus(state);
      openSettings(state, SettingsSection::engines);
      return;
    case Recovery::chooseAnotherFile:
      clearErrorStatus(state);
      flows.library.chooseModelFile();
      return;
    case Recovery::chooseAnotherAttachment:
      clearErrorStatus(state);
      flows.chat.chooseAttachments();
      return;
    case Recovery::openSystemSettings:
      // This platform has no settings pane for the program's permissions.
      clearErrorStatus(state);
      return;
    case Recovery::openHelp:
      clearErrorStatus(state);
      // The topic is set before the window is opened, and stays set even when no openHelpWindow is
      // installed.
      state.links.helpTopicID.set("trouble");
      if (state.openHelpWindow) state.openHelpWindow();
      return;
  }
}

void copyErrorDetails(const UserFacingError& error) {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(error.debugDescription()));
}

}  // namespace OrvaneViews
