/*
 * Builds the parts of one main window over a shared root state and one set of flows, and turns
 * that state into the flags, texts and widths QML reads. Changes arrive from the state's and
 * settings' registrars, the active agent's registrar and the workspace's layout signal. All of
 * these lead to refresh, which works the derived values out afresh, hands the power mode and
 * folder to the workspace, and signals once if something differs. User actions go the other way:
 * the mode picker and closing sheets write to the root state, and the new value returns through
 * refresh.
 */
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/settings/SetupChecklistCardModel.hpp>

#include <QQmlEngine>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/workspace/WorkspaceRestore.hpp>

#include <Orvane/Views/window/ChatImportSheetModel.hpp>
#include <Orvane/Views/window/ModelPickerModel.hpp>
#include <Orvane/Views/workspace/QuickOpenModel.hpp>
#include <Orvane/Views/models/LoadSheetPresenter.hpp>
#include <Orvane/Views/onboarding/OnboardingModel.hpp>
#include <Orvane/Views/sidebar/SidebarModel.hpp>
#include <Orvane/Views/empty/CodeEmptyModel.hpp>
#include <Orvane/Views/inspector/InspectorModel.hpp>
#include <Orvane/Views/agentsettings/SkillSheets.hpp>
#include <Orvane/Views/starters/StartersStepModel.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/Views/qt/ShortcutText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/Views/window/StatusStripModel.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>

#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

namespace {}  // namespace

MainWindowModel::MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, Services services,
                                 QObject* parent)
    : MainWindowModel(state, state.flows(), std::move(actions), std::move(services), parent) {}

// The state and the flows are kept as references, so both must outlive the window. The lambdas
// made below capture this and read members when they are called, not now.
MainWindowModel::MainWindowModel(Orvane::AppState& state, Orvane::AppFlows& flows, ComposerModel::Actions actions,
                                 Services services, QObject* parent)
    : QObject(parent),
      state_(state),
      library_(flows.library),
      memory_(flows.memory),
      catalogue_(flows.catalogue),
      loading_(flows.loading),
      engines_(flows.engines),
      downloads_(flows.downloads),
      network_(flows.network),
      services_(std::move(services)),
      chatScreen_(state, flows.agent, recoveryFlows(flows), std::move(actions)) {
  // The fallback record must be in place before store_ is made, since that takes
  // *services_.restoreRun by reference. ownRun_ keeps the fallback alive as long as the window.
  if (!services_.restoreRun) {
    ownRun_ = std::make_unique<Orvane::WorkspaceRestoreRun>();
    services_.restoreRun = ownRun_.get();
  }
  // Made before the parts that use it: Quick Open takes its pointer and the inspector opens files
  // in it. The home folder and the agent are given as functions, so each call reads the state of
  // that moment.
  workspace_ = std::make_unique<WorkspaceViewModel>(WorkspaceViewModel::Services{
      .mainExecutor = state_.mainExecutor(),
      .launchInputs = services_.launchInputs,
      .home = [this] { return state_.homeFolder.empty() ? std::string() : state_.homeFolder.string(); },
      .activeAgent = [this] { return state_.activeAgent(); },
  });
  store_ = std::make_unique<Orvane::WorkspaceWindowStore>(state_.defaults(), *services_.restoreRun, state_.clock(),
                                                          state_.mainExecutor());
  statusStrip_ = std::make_unique<StatusStripModel>(state_, recoveryFlows(flows));
  modelPicker_ = std::make_unique<ModelPickerModel>(state_, flows.library, flows.loading, flows.agent);
  // Works on a copy, so services_ keeps the actions as they were given. Without a quit action the
  // menu falls back to this window's quitRequested signal.
  auto menuActions = services_.menuActions;
  if (!menuActions.quit) menuActions.quit = [this] { quit(); };
  menus_ = std::make_unique<MenuCommandsModel>(state_, flows.chat, flows.agent, flows.library, flows.telemetry,
                                               std::move(menuActions));
  quickOpen_ = std::make_unique<QuickOpenModel>(state_, workspace_.get(), QuickOpenModel::Actions{});
  sidebar_ = std::make_unique<SidebarModel>(state_, flows.chat, flows.agent);
  setupChecklist_ = std::make_unique<SetupChecklistCardModel>(state_, flows.chat);
  codeEmptyModel_ = std::make_unique<CodeEmptyModel>(state_, flows.agent);
  startersModel_ = std::make_unique<StartersStepModel>(state_, flows.chat);
  InspectorModel::Services inspectorServices;
  inspectorServices.memoriesUsedByLastReply = [this] { return memory_.memoriesUsedByLastReply(); };
  inspectorServices.openFile = [this](const std::string& path) {
    workspace_->model().open(Orvane::WorkspaceTab::file(path));
  };
  inspector_ = std::make_unique<InspectorModel>(state_, flows.chat, flows.agent, flows.loading, flows.library,
                                                std::move(inspectorServices));
  skillSheets_ = std::make_unique<SkillSheets>(state_, flows.chat);
  loadSheet_ = std::make_unique<LoadSheetPresenter>(state_, flows.loading);
  chatImport_ = std::make_unique<ChatImportSheetModel>(state_, flows.chat);
  onboarding_ = std::make_unique<OnboardingModel>(state_, flows.loading, flows.downloads, flows.catalogue,
                                                  flows.library, OnboardingModel::Services{.quit = [this] { quit(); }});
  // showsWorkspaceMenu depends on whether the workspace shows tab bars, which is not in the root
  // state, so a layout change needs its own way to refresh.
  connect(workspace_.get(), &WorkspaceViewModel::layoutChanged, this, [this] { refresh(); });
  // Must exist before bridge_, whose callback calls follow, and that dereferences agentBridge_. An
  // agent's change needs only refresh; a change in the state may also bring another agent, so that
  // callback follows first and then refreshes.
  agentBridge_ = std::make_unique<FollowedBridges>([this] { refresh(); });
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()}, [this] {
        follow();
        refresh();
      });
}

// Defined here because the header only forward-declares most part models, and a unique_ptr needs
// the complete type to delete one. The body runs before the members are destroyed, so workspace_
// is still there.
MainWindowModel::~MainWindowModel() {
  // The window's shells end with it.
  workspace_->model().shutDownTerminals();
}

StatusStripModel* MainWindowModel::statusStrip() const { return statusStrip_.get(); }
SidebarModel* MainWindowModel::sidebar() const { return sidebar_.get(); }
CodeEmptyModel* MainWindowModel::codeEmpty() const { return codeEmptyModel_.get(); }
InspectorModel* MainWindowModel::inspector() const { return inspector_.get(); }
LoadSheetPresenter* MainWindowModel::loadSheet() const { return loadSheet_.get(); }
OnboardingModel* MainWindowModel::onboarding() const { return onboarding_.get(); }

// The model shown before goes once its view is gone (views are deleted
// later). This window model owns the screen models: returned from an
// invocable, a parentless object would otherwise be JavaScript's to delete.
ModelsScreenModel* MainWindowModel::freshModelsScreen() {
  // release comes first so that the assignment below finds an empty pointer; otherwise it would
  // delete the old model at once, under a view that may still use it. deleteLater waits for the
  // event loop.
  if (modelsScreen_) modelsScreen_.release()->deleteLater();
  modelsScreen_ =
      std::make_unique<ModelsScreenModel>(state_, catalogue_, library_, loading_, engines_, downloads_, network_);
  QQmlEngine::setObjectOwnership(modelsScreen_.get(), QQmlEngine::CppOwnership);
  return modelsScreen_.get();
}

DownloadsScreenModel* MainWindowModel::freshDownloadsScreen() {
  if (downloadsScreen_) downloadsScreen_.release()->deleteLater();
  downloadsScreen_ = std::make_unique<DownloadsScreenModel>(state_, downloads_, loading_, library_);
  QQmlEngine::setObjectOwnership(downloadsScreen_.get(), QQmlEngine::CppOwnership);
  return downloadsScreen_.get();
}
ModelPickerModel* MainWindowModel::modelPicker() const { return modelPicker_.get(); }
ChatImportSheetModel* MainWindowModel::chatImport() const { return chatImport_.get(); }
MenuCommandsModel* MainWindowModel::menus() const { return menus_.get(); }
WorkspaceViewModel* MainWindowModel::workspace() const { return workspace_.get(); }
QuickOpenModel* MainWindowModel::quickOpen() const { return quickOpen_.get(); }

// The changed files are the active agent's, in a registrar of its own.
void MainWindowModel::follow() {
  const auto agent = state_.activeAgent();
  // Without an active agent the list is empty, so no registrar is followed.
  agentBridge_->follow(agent ? std::vector{&agent->registrar()} : std::vector<Orvane::ObservationRegistrar*>{});
}

void MainWindowModel::refresh() {
  auto& settings = state_.settings();
  // An unset step compares unequal to "done", so onboarding shows until the step is stored.
  const bool done = settings.onboardingStep() == std::optional<std::string>("done");
  const bool power = settings.isPowerMode();
  const bool code = state_.chats.workMode() == Orvane::WorkMode::code;
  const auto& screen = state_.chats.screen();
  QString screenName;
  // Any other kind of screen leaves the name empty, which counts below as the chat or coding
  // workspace.
  if (screen && screen->kind == Orvane::SidebarItem::Kind::models) screenName = QStringLiteral("models");
  if (screen && screen->kind == Orvane::SidebarItem::Kind::downloads) screenName = QStringLiteral("downloads");
  const auto project = state_.activeProject();
  // Chat mode outside power mode has no inspector, even with a project open; code mode needs the
  // project, and power mode needs neither.
  const bool available = power || (code && project.has_value());
  const auto agent = state_.activeAgent();
  // Counted in code mode only, so the badge disappears in chat mode although the agent still has
  // its changed files.
  const int changedFiles = code && agent ? static_cast<int>(agent->changedFiles().size()) : 0;
  QString title;
  // The first match wins: an open screen names the window even while a thread is selected, and the
  // mode's own name is used only without either.
  if (screenName == "models") {
    title = QStringLiteral("Models");
  } else if (screenName == "downloads") {
    title = QStringLiteral("Downloads");
  } else if (const auto thread = state_.selectedThread()) {
    title = qtText(thread->title);
  } else {
    title = code ? QStringLiteral("Code") : QStringLiteral("Orvane");
  }
  const bool codeEmpty = code && !state_.activeThreadID().has_value();
  const bool noScreen = screenName.isEmpty();
  const bool workspaceMenu = noScreen && (power || workspace_->showsTabBars());
  QString folder;
  // The agent's root goes before the project's path; with neither, the folder is empty and the
  // workspace is given an empty root.
  if (agent) {
    folder = qtText(agent->root.url().string());
  } else if (project) {
    folder = qtText(project->rootPath);
  }
  // The sheets wait for the end of onboarding. A request made earlier is only hidden here, not
  // cleared, so it can show once the step is "done".
  const bool createSkill = done && state_.agents.showCreateSkillSheet();
  const bool installSkill = done && state_.agents.showInstallSkillSheet();
  const bool starters = done && !settings.startersOffered();
  const bool pending = state_.models.pendingLoad().has_value();
  settings.interfaceScale();  // the sizes follow the scale
  const auto scaled = [](double points) { return Orvane::AppearanceModel::scaled(points); };
  const QVariantMap sizes{{"sidebarMinimum", scaled(200)}, {"sidebarIdeal", scaled(240)},
                          {"sidebarMaximum", scaled(320)}, {"inspectorMinimum", scaled(240)},
                          {"inspectorIdeal", scaled(280)}, {"inspectorMaximum", scaled(360)},
                          {"startersWidth", scaled(620)}};

  // Passed on at each refresh, before and apart from the comparison below, which decides only
  // about the signal.
  workspace_->setPowerMode(power);
  workspace_->setProjectRoot(folder);
  // Leaving power mode closes this window's terminal tabs.
  const bool leftPowerMode = lastPowerMode_ && *lastPowerMode_ && !power;
  // Stored before the tabs are closed: should closing them raise layoutChanged, the nested refresh
  // already finds false here and does not close them again. The value is empty before the first
  // refresh, so a window that starts outside power mode does not count as leaving it.
  lastPowerMode_ = power;
  if (leftPowerMode) workspace_->model().closeTerminalTabs();

  // Compared with the stored values before they are overwritten. The first refresh always differs,
  // because workMode_ starts empty and the mode is "chat" or "code".
  const bool differs = done != onboardingDone_ || power != powerMode_ || (code ? "code" : "chat") != workMode_ ||
                       screenName != screen_ || title != title_ || codeEmpty != codeEmpty_ ||
                       workspaceMenu != showsWorkspaceMenu_ || folder != projectFolder_ ||
                       (noScreen && available) != showsInspectorButton_ || available != inspectorAvailable_ ||
                       changedFiles != changedFiles_ || createSkill != createSkill_ || installSkill != installSkill_ ||
                       starters != starters_ || pending != pendingLoad_ || sizes != sizes_;
  onboardingDone_ = done;
  powerMode_ = power;
  workMode_ = code ? QStringLiteral("code") : QStringLiteral("chat");
  screen_ = screenName;
  title_ = title;
  codeEmpty_ = codeEmpty;
  showsWorkspaceMenu_ = workspaceMenu;
  projectFolder_ = folder;
  showsInspectorButton_ = noScreen && available;
  inspectorAvailable_ = available;
  changedFiles_ = changedFiles;
  createSkill_ = createSkill;
  installSkill_ = installSkill;
  starters_ = starters;
  pendingLoad_ = pending;
  sizes_ = sizes;
  // Sent last, so that QML reading the properties in answer finds all the new values together.
  if (differs) Q_EMIT changed();
}

void MainWindowModel::setShowInspector(bool on) {
  // An unchanged value sends no signal, which keeps a two-way binding from going round.
  // inspectorShown is derived from this flag and is announced by the same signal.
  if (on == showInspector_) return;
  showInspector_ = on;
  Q_EMIT changed();
}

void MainWindowModel::setShowQuickOpen(bool on) {
  if (on == showQuickOpen_) return;
  showQuickOpen_ = on;
  Q_EMIT changed();
}

QString MainWindowModel::inspectorBadge() const {
  if (changedFiles_ < 1) return {};
  // 7 gives "7" and 99 gives "99"; from 100 on the text stays "99+".
  return changedFiles_ < 100 ? QString::number(changedFiles_) : QStringLiteral("99+");
}

QString MainWindowModel::inspectorHelp() const {
  QString help = qtText(withShortcutTexts("Show or hide the inspector (\u2325\u2318I)"));
  // One file adds ". The agent changed 1 file.", three add ". The agent changed 3 files."; the
  // leading full stop ends the sentence before.
  if (changedFiles_ > 0)
    help += QStringLiteral(". The agent changed %1 file%2.").arg(changedFiles_).arg(changedFiles_ == 1 ? "" : "s");
  return help;
}

QString MainWindowModel::inspectorAccessibilityValue() const {
  if (changedFiles_ < 1) return {};
  return QStringLiteral("%1 changed file%2").arg(changedFiles_).arg(changedFiles_ == 1 ? "" : "s");
}

QString MainWindowModel::quickOpenHelp() const { return qtText(withShortcutTexts("Quick Open (\u2318P)")); }

QString MainWindowModel::modeHelp() const {
  return qtText(withShortcutTexts("Chat (\u23181) or work in a project folder (\u23182)"));
}

void MainWindowModel::appeared() {
  if (services_.openSettingsWindow) state_.openSettingsWindow = services_.openSettingsWindow;
  if (services_.openHelpWindow) state_.openHelpWindow = services_.openHelpWindow;
  // The saved layout is put back before the store begins to follow the model. powerMode_ is the
  // value the last refresh stored.
  store_->restore(workspace_->model(), powerMode_);
  store_->follow(workspace_->model());
}

void MainWindowModel::setWorkMode(const QString& mode) {
  state_.chats.screen.set(std::nullopt);
  // Any text other than "code" chooses chat.
  state_.chats.workMode.set(mode == QStringLiteral("code") ? Orvane::WorkMode::code : Orvane::WorkMode::chat);
}

bool MainWindowModel::dropFiles(const QList<QUrl>& urls) {
  std::vector<std::filesystem::path> files;
  for (const auto& url : urls)
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
  return library_.openDroppedFiles(files);
}

void MainWindowModel::startersClosed() {
  // Written only once, so closing the sheet again does not set the value a second time.
  if (!state_.settings().startersOffered()) state_.settings().startersOffered.set(true);
}

// Clears the request in the root state; while it stayed set, refresh would keep the sheet showing.
void MainWindowModel::createSkillClosed() { state_.agents.showCreateSkillSheet.set(false); }

void MainWindowModel::installSkillClosed() { state_.agents.showInstallSkillSheet.set(false); }

void MainWindowModel::loadSheetClosed() { state_.models.pendingLoad.set(std::nullopt); }

// The destructor makes the same call, so the shells also end when the window model goes without
// closed having been called.
void MainWindowModel::closed() { workspace_->model().shutDownTerminals(); }

}  // namespace OrvaneViews

#include "moc_MainWindowModel.cpp"
