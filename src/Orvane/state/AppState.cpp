#include <Orvane/state/AppState.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/library/ModelNotices.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace Orvane {

using OrvaneCore::OrvaneModelID;

std::shared_ptr<AppState> AppState::make(AppStateServices services) {
  return std::make_shared<AppState>(std::move(services));
}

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
  const auto rebuild = [this] { flows().catalogue.rebuildCatalogueEntries(); };
  downloads.catalogue.onWrite([rebuild](const auto&) { rebuild(); });
  models.engineSupport.onWrite([this, rebuild](const CatalogKit::EngineSupport& old) {
    if (!(models.engineSupport() == old)) rebuild();
  });
  queues.chatQueue.onWrite([this](const ChatKit::ChatQueue& old) {
    if (!(queues.chatQueue() == old)) flows().chat.saveChatQueue();
  });

  chats.workMode.onWrite([this](const WorkMode& old) {
    const WorkMode mode = chats.workMode();
    if (mode == old) return;
    writeDefault(modeKey, std::string(rawValue(mode)));
    if (mode == WorkMode::code) flows().agent.didEnterCodeMode();
    const std::optional<UUID> before = old == WorkMode::code ? chats.selectedSessionID() : chats.selectedChatID();
    if (before == activeThreadID()) return;
    startMemoryExtractionNow(before);
    selectionChanged();
  });
  chats.selectedChatID.onWrite([this](const std::optional<UUID>& old) {
    const std::optional<UUID> id = chats.selectedChatID();
    if (id == old) return;
    writeDefault(selectedChatKey, id ? std::optional(id->uuidString()) : std::nullopt);
    if (chats.workMode() != WorkMode::chat) return;
    startMemoryExtractionNow(old);
    selectionChanged();
  });
  chats.selectedSessionID.onWrite([this](const std::optional<UUID>& old) {
    const std::optional<UUID> id = chats.selectedSessionID();
    if (id == old) return;
    writeDefault(selectedSessionKey, id ? std::optional(id->uuidString()) : std::nullopt);
    if (chats.workMode() == WorkMode::code) selectionChanged();
  });
}

void AppState::recordRecentError(const std::optional<StatusItem>& old) {
  const std::optional<StatusItem>& now = status.status();
  if (!now || !now->isError() || now == old) return;
  RecentError entry{UUID::random(), *now->errorValue(), std::chrono::system_clock::now()};
  status.recentErrors.modify([&](std::vector<RecentError>& list) {
    list.insert(list.begin(), std::move(entry));
    if (list.size() > StatusState::maxRecentErrors) list.erase(list.begin() + StatusState::maxRecentErrors, list.end());
  });
}

void AppState::writeDefault(std::string_view key, std::optional<std::string> text) {
  // A write that fails leaves the selection in memory; it is only not
  // remembered for the next launch.
  try {
    if (text) {
      services_.defaults.set(std::string(key), sys::SettingValue(std::move(*text)));
    } else {
      services_.defaults.remove(std::string(key));
    }
  } catch (const std::exception& e) {
    if (services_.log) services_.log->error("could not store " + std::string(key) + ": " + e.what());
  }
}

void AppState::startMemoryExtractionNow(const std::optional<UUID>& thread) {
  if (!thread || !tasks.memoryIdleTasks.contains(*thread)) return;
  flows().memory.scheduleMemoryExtraction(*thread, conc::Duration::zero(), false);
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
  return threadsWhere(chats.threads(), [&](const auto& t) { return t.projectID == project; });
}

std::optional<double> AppState::currentTokensPerSecond() const {
  if (const auto agent = activeAgent(); agent && agent->isRunning()) return agent->liveTokensPerSecond();
  if (tasks.generationTask()) return turn.liveTokensPerSecond();
  return std::nullopt;
}

std::string AppState::modelDisplayName(const OrvaneModelID& id) const {
  if (id.rawValue() == EngineKit::LoadedModel::appleFoundationModelID) {
    return std::string(EngineKit::AppleFoundationEngine::displayName);
  }
  for (const auto& model : models.libraryModels()) {
    if (OrvaneModelID(model.id) == id) return model.displayName;
  }
  for (const auto& model : models.loadedModels()) {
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
  const UUID id = UUID::random();
  status.toast.set(Toast{id, std::move(message), std::move(undo)});
  std::weak_ptr<AppState> weak = weak_from_this();
  conc::Executor* main = &services_.mainExecutor;
  services_.clock.schedule(services_.clock.now() + toastDuration, [weak, main, id] {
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

void AppState::selectionChanged() {
  if (tasks.followUpTask) {
    tasks.followUpTask->cancel();
    tasks.followUpTask.reset();
  }
  turn.followUps.set(std::nullopt);
  if (const auto active = activeThreadID()) {
    agents.unseenFinishedSessions.modify([&](std::set<UUID>& unseen) { unseen.erase(*active); });
    flows().agent.noteAgentUse(*active);
  }
  if (services_.store) flows().chat.openActiveThread();
  flows().agent.reopenActiveSession();
  const auto thread = selectedThread();
  if (!thread || !thread->modelID) return;
  const OrvaneModelID wanted(*thread->modelID);
  const auto& loaded = models.loadedModels();
  const bool isLoaded = std::ranges::any_of(loaded, [&](const auto& m) { return m.request.modelID == wanted; });
  if (!isLoaded) return;
  models.chatModelID.set(wanted);
  flows().loading.startMetricsPolling();
}

void AppState::restoreSelection() {
  const auto mode = services_.defaults.string(std::string(modeKey));
  chats.workMode.set(mode == "code" ? WorkMode::code : WorkMode::chat);
  const auto restored = [&](std::string_view key) -> std::optional<UUID> {
    const auto text = services_.defaults.string(std::string(key));
    return text ? UUID::parse(*text) : std::nullopt;
  };
  chats.selectedChatID.set(restored(selectedChatKey));
  chats.selectedSessionID.set(restored(selectedSessionKey));
}

void AppState::dropMissingSelections() {
  const auto present = [&](const std::optional<UUID>& id) {
    return std::ranges::any_of(chats.threads(), [&](const auto& t) { return t.id == *id; });
  };
  if (const auto id = chats.selectedChatID(); id && !present(id)) chats.selectedChatID.set(std::nullopt);
  if (const auto id = chats.selectedSessionID(); id && !present(id)) chats.selectedSessionID.set(std::nullopt);
  if (activeThreadID()) selectionChanged();
}

// Notices about the chat model.

void AppState::showModelNotice(std::string text) {
  agents.agentNotice.set(text);
  const auto chat = loadedChatModel();
  models.modelNotice = ModelNotice{std::move(text), chat ? std::optional(chat->request.modelID) : std::nullopt};
}

void AppState::refreshModelNotice() {
  if (!models.modelNotice) return;
  if (agents.agentNotice() != models.modelNotice->text) {
    models.modelNotice.reset();
    return;
  }
  const auto chat = loadedChatModel();
  const auto serving = chat ? std::optional(chat->request.modelID) : std::nullopt;
  if (serving != models.modelNotice->model) clearModelNotice();
}

void AppState::clearModelNotice() {
  const auto notice = std::exchange(models.modelNotice, std::nullopt);
  if (notice && agents.agentNotice() == notice->text) agents.agentNotice.set(std::nullopt);
}

// Deep-link navigation.

bool AppState::isPowerUser() const { return services_.settings.mode() == AppMode::power; }

bool AppState::isReadyForLinks() const { return services_.settings.onboardingStep() == "done"; }

void AppState::showModelsArea() { chats.screen.set(SidebarItem::models()); }

void AppState::startNewChat(std::function<void()> then) {
  conc::spawn(services_.mainExecutor, flows().chat.newChat(false, std::nullopt, std::move(then)));
}

void AppState::showSettings() {
  if (openSettingsWindow) openSettingsWindow();
}

void AppState::noteDeepLinkFollowed(const OrvaneCore::DeepLinkRoute& route) {
  std::optional<std::string> catalogueID;
  if (const auto* model = std::get_if<OrvaneCore::DeepLinkRoute::Model>(&route.value);
      model && flows().library.catalogueModel(model->id))
    catalogueID = model->id;
  flows().telemetry.reportDeepLink(route.kindName(), catalogueID);
}

void AppState::showAlert(const std::string& message, const std::string& detail) {
  if (presentAlert) {
    presentAlert(message, detail);
    return;
  }
  status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(message + ": " + detail)));
}

}  // namespace Orvane
