/*
 * Builds the root state from its services and computes the answers the views ask of it, such as
 * which thread is active and which loaded model serves the chat. Reads go from the work mode to an
 * active id and from there to the thread, its project or its agent, recomputed on each call.
 * Writes go through observed properties, and handlers set up during construction react to some of
 * them: they collect recent errors and withdraw a model notice that no longer applies. A toast is
 * taken down later by a timer that comes back through the main executor.
 */
#include <Orvane/state/AppState.hpp>

#include <algorithm>
#include <cstdlib>

#include <Orvane/state/ModelNotices.hpp>

namespace Orvane {

using OrvaneCore::OrvaneModelID;

// Shared ownership matters to showToast: its timer holds the state through weak_from_this, which
// is empty for an object no shared_ptr owns, and the toast would then never be taken down.
std::shared_ptr<AppState> AppState::make(AppStateServices services) {
  return std::make_shared<AppState>(std::move(services));
}

// The parameter is moved into services_ first, so the later initialisers must read services_ and
// not the emptied parameter. This relies on services_ being declared ahead of the members built
// from it.
AppState::AppState(AppStateServices services)
    : services_(std::move(services)),
      rootBox_(services_.modelsRoot),
      speedBenchmarks(registrar_, "speedBenchmarks", services_.speedBenchmarks),
      pastedPictures(registrar_, "pastedPictures", services_.pastedPictures),
      modelsRoot(registrar_, "modelsRoot", services_.modelsRoot),
      appleModel([]() -> AppleModelResult { return EngineKit::AppleOnDeviceModel::Unavailable::systemTooOld; }),
      appleContextLength([] { return minimumAppleContextLength; }) {
  const char* home = std::getenv("HOME");
  homeFolder = home ? std::filesystem::path(home) : std::filesystem::path("/");
  // The telemetry() and engineHealth() accessors dereference these pointers without a check, so
  // both are filled in here when the caller gave none.
  if (!services_.telemetry) services_.telemetry = std::make_shared<Telemetry>();
  if (!services_.engineHealth) services_.engineHealth = std::make_shared<UpdaterKit::EngineHealthTracker>(std::nullopt);
  configureNotifications();
  installObservers();
}

void AppState::installObservers() {
  status.status.onWrite([this](const std::optional<StatusItem>& old) { recordRecentError(old); });
  helpers.visionHelperBusy.onWrite([this](const bool&) {
    if (!helpers.visionHelperBusy()) helpers.visionHelperName.set(std::nullopt);
  });
  models.loadedModels.onWrite([this](const auto&) { refreshModelNotice(); });
  models.chatModelID.onWrite([this](const auto&) { refreshModelNotice(); });
}

// Runs after a write of the status line, with the value it replaced. An error equal to the one
// already shown adds no entry, but the same error shown again after the status was emptied does.
void AppState::recordRecentError(const std::optional<StatusItem>& old) {
  const std::optional<StatusItem>& now = status.status();
  if (!now || !now->isError() || now == old) return;
  RecentError entry{UUID::random(), *now->errorValue(), std::chrono::system_clock::now()};
  status.recentErrors.modify([&](std::vector<RecentError>& list) {
    list.insert(list.begin(), std::move(entry));
    // New entries go in at the front, so cutting from the limit onwards drops the oldest.
    if (list.size() > StatusState::maxRecentErrors) list.erase(list.begin() + StatusState::maxRecentErrors, list.end());
  });
}

// Derived values.

std::optional<UUID> AppState::activeThreadID() const {
  return chats.workMode() == WorkMode::code ? chats.selectedSessionID() : chats.selectedChatID();
}

void AppState::setActiveThreadID(std::optional<UUID> id) {
  if (chats.workMode() == WorkMode::code) {
    chats.selectedSessionID.set(id);
  } else {
    chats.selectedChatID.set(id);
  }
}

// The chosen model wins if it is loaded; otherwise the last loaded model that is not for embedding
// or reranking serves. With A, an embedding model and B loaded in that order, choosing A gives A,
// while choosing an unloaded C, or nothing, gives B.
std::optional<EngineKit::LoadedModel> AppState::loadedChatModel() const {
  const auto& loaded = models.loadedModels();
  const auto& chosen = models.chatModelID();
  const EngineKit::LoadedModel* last = nullptr;
  for (const auto& model : loaded) {
    if (model.request.isEmbeddingOrRerank()) continue;
    if (chosen && model.request.modelID == *chosen) return model;
    last = &model;
  }
  if (last) return *last;
  return std::nullopt;
}

std::optional<std::string> AppState::nonChatModelNotice() const {
  if (loadedChatModel()) return std::nullopt;
  const auto& loaded = models.loadedModels();
  // Walks backwards so that, with several such models loaded, the notice names the last in the
  // list.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    if (!it->request.isEmbeddingOrRerank()) continue;
    return nonChatModelNoticeText(modelDisplayName(it->request.modelID), it->request.reranking);
  }
  return std::nullopt;
}

std::shared_ptr<AgentController> AppState::activeAgent() const {
  const auto id = activeThreadID();
  if (!id) return nullptr;
  const auto& all = agents.agents();
  const auto found = all.find(*id);
  return found == all.end() ? nullptr : found->second;
}

std::optional<ChatKit::ChatThread> AppState::selectedThread() const {
  const auto id = activeThreadID();
  if (!id) return std::nullopt;
  for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
    for (const auto& thread : *list) {
      if (thread.id == *id) return thread;
    }
  }
  return std::nullopt;
}

std::optional<ChatKit::StoredProject> AppState::activeProject() const {
  const auto thread = selectedThread();
  if (!thread || !thread->projectID) return std::nullopt;
  for (const auto& project : chats.projects()) {
    if (project.id == *thread->projectID) return project;
  }
  return std::nullopt;
}

bool AppState::hasActiveDownloads() const {
  using S = DownloadKit::DownloadState;
  // A paused job does not count as active here, though unfinishedDownloadCount includes it: with
  // one paused job alone, this is false and the count is 1.
  return std::ranges::any_of(downloads.downloadJobs(), [](const DownloadKit::DownloadJob& job) {
    return job.state == S::queued || job.state == S::running || job.state == S::verifying;
  });
}

std::int64_t AppState::unfinishedDownloadCount() const {
  using S = DownloadKit::DownloadState;
  return std::ranges::count_if(downloads.downloadJobs(), [](const DownloadKit::DownloadJob& job) {
    return job.state == S::queued || job.state == S::running || job.state == S::paused || job.state == S::verifying;
  });
}

namespace {
template <class Keep>
std::vector<ChatKit::ChatThread> threadsWhere(const std::vector<ChatKit::ChatThread>& threads, Keep keep) {
  std::vector<ChatKit::ChatThread> kept;
  std::ranges::copy_if(threads, std::back_inserter(kept), keep);
  return kept;
}
}  // namespace

std::vector<ChatKit::ChatThread> AppState::chatThreads() const {
  return threadsWhere(chats.threads(), [](const auto& t) { return !t.projectID; });
}
std::vector<ChatKit::ChatThread> AppState::archivedChats() const {
  return threadsWhere(chats.archivedThreads(), [](const auto& t) { return !t.projectID; });
}
std::vector<ChatKit::ChatThread> AppState::archivedSessions() const {
  return threadsWhere(chats.archivedThreads(), [](const auto& t) { return t.projectID.has_value(); });
}
std::vector<ChatKit::ChatThread> AppState::sessions(const UUID& project) const {
  // A thread without a project never matches, since an empty optional is unequal to any id.
  return threadsWhere(chats.threads(), [&](const auto& t) { return t.projectID == project; });
}

std::string AppState::modelDisplayName(const OrvaneModelID& id) const {
  if (id.rawValue() == EngineKit::LoadedModel::appleFoundationModelID) {
    return std::string(EngineKit::AppleFoundationEngine::displayName);
  }
  for (const auto& model : models.libraryModels()) {
    if (OrvaneModelID(model.id) == id) return model.displayName;
  }
  for (const auto& model : models.loadedModels()) {
    // The stem drops the last extension only: "a.b.gguf" shows as "a.b".
    if (model.request.modelID == id) return model.request.modelURL.stem().string();
  }
  return id.rawValue();
}

// The sidebar.

std::optional<SidebarItem> AppState::sidebarSelection() const {
  if (const auto& screen = chats.screen()) return screen;
  if (const auto id = activeThreadID()) return SidebarItem::thread(*id);
  return std::nullopt;
}

void AppState::setSidebarSelection(std::optional<SidebarItem> item) {
  if (item && item->kind == SidebarItem::Kind::thread) {
    chats.screen.set(std::nullopt);
    setActiveThreadID(item->threadID);
    return;
  }
  chats.screen.set(item);
}

// Toast and recent errors.

void AppState::showToast(std::string message, std::function<void()> undo) {
  // The id ties the timer to this toast. If A is shown at 0 s and B at 5 s, A's timer at 8 s finds
  // B's id and leaves it; B goes at 13 s.
  const UUID id = UUID::random();
  status.toast.set(Toast{id, std::move(message), std::move(undo)});
  std::weak_ptr<AppState> weak = weak_from_this();
  conc::Executor* main = &services_.mainExecutor;
  services_.clock.schedule(services_.clock.now() + toastDuration, [weak, main, id] {
    // The clock's callback touches nothing of the state. The weak pointer is locked on the main
    // executor, to which the state is confined.
    main->post([weak, id] {
      const auto self = weak.lock();
      if (!self) return;
      const auto& toast = self->status.toast();
      if (toast && toast->id == id) self->status.toast.set(std::nullopt);
    });
  });
}

void AppState::clearRecentErrors() {
  status.recentErrors.modify([](std::vector<RecentError>& list) { list.clear(); });
}

// Selection and work mode.

void AppState::openSession(const UUID& id) {
  chats.screen.set(std::nullopt);
  chats.workMode.set(WorkMode::code);
  chats.selectedSessionID.set(id);
  agents.unseenFinishedSessions.modify([&](std::set<UUID>& unseen) { unseen.erase(id); });
}

// Notices about the chat model.

void AppState::showModelNotice(std::string text) {
  agents.agentNotice.set(text);
  const auto chat = loadedChatModel();
  models.modelNotice = ModelNotice{std::move(text), chat ? std::optional(chat->request.modelID) : std::nullopt};
}

// Keeps the notice while the model serving the chat is the one recorded with it. A notice recorded
// with no chat model goes once one is loaded.
void AppState::refreshModelNotice() {
  if (!models.modelNotice) return;
  // Another text has taken over the notice line, so the record is dropped and that text stays.
  if (agents.agentNotice() != models.modelNotice->text) {
    models.modelNotice.reset();
    return;
  }
  const auto chat = loadedChatModel();
  const auto serving = chat ? std::optional(chat->request.modelID) : std::nullopt;
  if (serving != models.modelNotice->model) clearModelNotice();
}

void AppState::clearModelNotice() {
  // The record is emptied before the line is written, and the line is cleared only if it still
  // shows this notice's text.
  const auto notice = std::exchange(models.modelNotice, std::nullopt);
  if (notice && agents.agentNotice() == notice->text) agents.agentNotice.set(std::nullopt);
}

// Deep-link navigation.

void AppState::showModelsArea() { chats.screen.set(SidebarItem::models()); }

void AppState::showSettings() {
  if (openSettingsWindow) openSettingsWindow();
}

void AppState::showAlert(const std::string& message, const std::string& detail) {
  if (presentAlert) {
    presentAlert(message, detail);
    return;
  }
  // Going through the status line also puts the alert among the recent errors, by way of
  // recordRecentError.
  status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(message + ": " + detail)));
}

}  // namespace Orvane
