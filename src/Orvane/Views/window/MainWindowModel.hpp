// The view model of one main window: which content shows (onboarding, or the
// split view with the sidebar and the Models, Downloads or chat and coding
// workspace with the inspector), the toolbar's items and their texts, the
// window title, the sheets' flags, the drop of model files, the window's
// coding workspace with its saved layout, and the window's parts (chat
// screen, status strip, model picker, menus, Quick Open).
#pragma once

#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/chat/ChatScreenModels.hpp>
#include <Orvane/Views/design/WindowPalette.hpp>
#include <Orvane/Views/window/MenuCommandsModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/workspace/WorkspaceTerminal.hpp>

namespace Orvane {
class AppFlows;
class AppState;
class CatalogueFlow;
class DownloadsFlow;
class EngineUpdates;
class LibraryFlow;
class LoadRoad;
class MemoryFlow;
class NetworkRequests;
class WorkspaceWindowStore;
struct WorkspaceRestoreRun;
}  // namespace Orvane

namespace OrvaneViews {

class FollowedBridges;
class StateBridges;
class ModelPickerModel;
class OnboardingModel;
class QuickOpenModel;
class SidebarModel;
class LoadSheetPresenter;
class ModelsScreenModel;
class DownloadsScreenModel;
class StatusStripModel;
class WorkspaceViewModel;
class CodeEmptyModel;
class InspectorModel;
class ChatImportSheetModel;
class SkillSheets;
class SetupChecklistCardModel;
class StartersStepModel;

class MainWindowModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The part models' own headers, for the meta-object compiler only.
  Q_MOC_INCLUDE("Orvane/Views/models/LoadSheetPresenter.hpp")
  Q_MOC_INCLUDE("Orvane/Views/window/ChatImportSheetModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/empty/CodeEmptyModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/inspector/InspectorModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/window/ModelPickerModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/onboarding/OnboardingModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/workspace/QuickOpenModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/sidebar/SidebarModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/window/StatusStripModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/workspace/WorkspaceViewModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/SkillSheets.hpp")
  Q_MOC_INCLUDE("Orvane/Views/window/MenuCommandsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/settings/SetupChecklistCardModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/starters/StartersStepModel.hpp")
  // The window's part models: members of this model (by value or held by a
  // unique_ptr), read by QML through properties, which leave them owned here.
  Q_PROPERTY(OrvaneViews::ChatScreenModel* chatScreen READ chatScreen CONSTANT)
  Q_PROPERTY(OrvaneViews::StatusStripModel* statusStrip READ statusStrip CONSTANT)
  Q_PROPERTY(OrvaneViews::ModelPickerModel* modelPicker READ modelPicker CONSTANT)
  Q_PROPERTY(OrvaneViews::MenuCommandsModel* menus READ menus CONSTANT)
  Q_PROPERTY(OrvaneViews::WorkspaceViewModel* workspace READ workspace CONSTANT)
  Q_PROPERTY(OrvaneViews::QuickOpenModel* quickOpen READ quickOpen CONSTANT)
  Q_PROPERTY(OrvaneViews::SidebarModel* sidebar READ sidebar CONSTANT)
  Q_PROPERTY(OrvaneViews::SetupChecklistCardModel* setupChecklist READ setupChecklist CONSTANT)
  Q_PROPERTY(OrvaneViews::CodeEmptyModel* codeEmpty READ codeEmpty CONSTANT)
  Q_PROPERTY(OrvaneViews::StartersStepModel* starters READ starters CONSTANT)
  Q_PROPERTY(OrvaneViews::InspectorModel* inspector READ inspector CONSTANT)
  Q_PROPERTY(OrvaneViews::SkillSheets* skillSheets READ skillSheets CONSTANT)
  // The load sheet of a pending load (its `sheet` is null without one).
  Q_PROPERTY(OrvaneViews::LoadSheetPresenter* loadSheet READ loadSheet CONSTANT)
  // The sheet of a running import of chats (shown while one runs).
  Q_PROPERTY(OrvaneViews::ChatImportSheetModel* chatImport READ chatImport CONSTANT)
  Q_PROPERTY(bool onboardingDone READ onboardingDone NOTIFY changed)
  Q_PROPERTY(OrvaneViews::OnboardingModel* onboarding READ onboarding CONSTANT)
  Q_PROPERTY(bool isPowerMode READ isPowerMode NOTIFY changed)
  // "chat" or "code".
  Q_PROPERTY(QString workMode READ workMode NOTIFY changed)
  // "", "models" or "downloads".
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY changed)
  Q_PROPERTY(bool mainTabShowsCodeEmpty READ mainTabShowsCodeEmpty NOTIFY changed)
  Q_PROPERTY(bool showsWorkspaceMenu READ showsWorkspaceMenu NOTIFY changed)
  Q_PROPERTY(QString projectFolder READ projectFolder NOTIFY changed)
  Q_PROPERTY(bool showsInspectorButton READ showsInspectorButton NOTIFY changed)
  Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY changed)
  Q_PROPERTY(bool inspectorShown READ inspectorShown NOTIFY changed)
  Q_PROPERTY(int changedFileCount READ changedFileCount NOTIFY changed)
  // "" without changed files, the count below 100, else "99+".
  Q_PROPERTY(QString inspectorBadge READ inspectorBadge NOTIFY changed)
  Q_PROPERTY(QString inspectorHelp READ inspectorHelp NOTIFY changed)
  Q_PROPERTY(QString inspectorAccessibilityValue READ inspectorAccessibilityValue NOTIFY changed)
  Q_PROPERTY(bool showQuickOpen READ showQuickOpen WRITE setShowQuickOpen NOTIFY changed)
  Q_PROPERTY(bool showsCreateSkillSheet READ showsCreateSkillSheet NOTIFY changed)
  Q_PROPERTY(bool showsInstallSkillSheet READ showsInstallSkillSheet NOTIFY changed)
  Q_PROPERTY(bool showsStartersSheet READ showsStartersSheet NOTIFY changed)
  Q_PROPERTY(bool hasPendingLoad READ hasPendingLoad NOTIFY changed)
  // Column widths in points, scaled by the interface scale.
  Q_PROPERTY(QVariantMap sizes READ sizes NOTIFY changed)
  Q_PROPERTY(QString quickOpenHelp READ quickOpenHelp CONSTANT)
  Q_PROPERTY(QString modeHelp READ modeHelp CONSTANT)
 public:
  struct Services {
    // The run's one record of whether a window restored its workspace; the
    // window keeps a record of its own when none is given (tests).
    Orvane::WorkspaceRestoreRun* restoreRun = nullptr;
    MenuCommandsModel::Actions menuActions = {};
    // Installed as the root state's window-opening actions when the window
    // appears; unset ones leave the state's as they are.
    std::function<void()> openSettingsWindow = {};
    std::function<void()> openHelpWindow = {};
    // What the workspace's shells start with; the current user's when unset.
    std::function<Orvane::TerminalLaunchInputs()> launchInputs = {};
  };

  MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, Services services,
                  QObject* parent = nullptr);
  MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions)
      : MainWindowModel(state, std::move(actions), Services()) {}
  ~MainWindowModel() override;

  ChatScreenModel* chatScreen() { return &chatScreen_; }
  StatusStripModel* statusStrip() const;
  ModelPickerModel* modelPicker() const;
  MenuCommandsModel* menus() const;
  WorkspaceViewModel* workspace() const;
  QuickOpenModel* quickOpen() const;
  SidebarModel* sidebar() const;
  SetupChecklistCardModel* setupChecklist() const { return setupChecklist_.get(); }
  CodeEmptyModel* codeEmpty() const;
  StartersStepModel* starters() const { return startersModel_.get(); }
  InspectorModel* inspector() const;
  SkillSheets* skillSheets() const { return skillSheets_.get(); }
  LoadSheetPresenter* loadSheet() const;
  ChatImportSheetModel* chatImport() const;
  OnboardingModel* onboarding() const;
  // The Models and Downloads screens: a model with its default state each
  // time the screen is shown (the one shown before is dropped). Owned by
  // this model and marked for C++ ownership, although an invocable returns it.
  Q_INVOKABLE ModelsScreenModel* freshModelsScreen();
  Q_INVOKABLE DownloadsScreenModel* freshDownloadsScreen();
  WorkspaceViewModel& workspaceModel() { return *workspace_; }
  StatusStripModel& statusStripModel() { return *statusStrip_; }
  ModelPickerModel& modelPickerModel() { return *modelPicker_; }
  MenuCommandsModel& menuCommands() { return *menus_; }

  bool onboardingDone() const { return onboardingDone_; }
  bool isPowerMode() const { return powerMode_; }
  QString workMode() const { return workMode_; }
  QString screen() const { return screen_; }
  QString windowTitle() const { return title_; }
  bool mainTabShowsCodeEmpty() const { return codeEmpty_; }
  bool showsWorkspaceMenu() const { return showsWorkspaceMenu_; }
  QString projectFolder() const { return projectFolder_; }
  bool showsInspectorButton() const { return showsInspectorButton_; }
  bool showInspector() const { return showInspector_; }
  void setShowInspector(bool on);
  bool inspectorShown() const { return showInspector_ && inspectorAvailable_; }
  int changedFileCount() const { return changedFiles_; }
  QString inspectorBadge() const;
  QString inspectorHelp() const;
  QString inspectorAccessibilityValue() const;
  bool showQuickOpen() const { return showQuickOpen_; }
  void setShowQuickOpen(bool on);
  bool showsCreateSkillSheet() const { return createSkill_; }
  bool showsInstallSkillSheet() const { return installSkill_; }
  bool showsStartersSheet() const { return starters_; }
  bool hasPendingLoad() const { return pendingLoad_; }
  QVariantMap sizes() const { return sizes_; }
  QString quickOpenHelp() const;
  QString modeHelp() const;

  // The window's content is shown: installs the window-opening actions and
  // restores the workspace layout (normally once, when the window opens).
  Q_INVOKABLE void appeared();
  // The mode picker: leaves the Models or Downloads screen, then sets the mode.
  Q_INVOKABLE void setWorkMode(const QString& mode);
  Q_INVOKABLE void toggleInspector() { setShowInspector(!showInspector_); }
  // Opens the first dropped file whose extension is "gguf" in any case;
  // false (the drop refused) without one.
  Q_INVOKABLE bool dropFiles(const QList<QUrl>& urls);
  // The sheets closing, by any means.
  Q_INVOKABLE void startersClosed();
  Q_INVOKABLE void createSkillClosed();
  Q_INVOKABLE void installSkillClosed();
  Q_INVOKABLE void loadSheetClosed();
  // Ctrl+Q: the program decides how to quit.
  Q_INVOKABLE void quit() { Q_EMIT quitRequested(); }
  // The window goes away: its shells end.
  Q_INVOKABLE void closed();

 Q_SIGNALS:
  void quitRequested();
  void changed();

 private:
  // The window's one reading of the program's flows, handed to the parts it makes.
  MainWindowModel(Orvane::AppState& state, Orvane::AppFlows& flows, ComposerModel::Actions actions, Services services,
                  QObject* parent);
  void follow();
  void refresh();

  Orvane::AppState& state_;
  Orvane::LibraryFlow& library_;
  Orvane::MemoryFlow& memory_;
  // The flows the models and downloads screens are made with, each time one opens.
  Orvane::CatalogueFlow& catalogue_;
  Orvane::LoadRoad& loading_;
  Orvane::EngineUpdates& engines_;
  Orvane::DownloadsFlow& downloads_;
  Orvane::NetworkRequests& network_;
  Services services_;
  ChatScreenModel chatScreen_;
  std::unique_ptr<Orvane::WorkspaceRestoreRun> ownRun_;
  std::unique_ptr<WorkspaceViewModel> workspace_;
  std::unique_ptr<Orvane::WorkspaceWindowStore> store_;
  std::unique_ptr<StatusStripModel> statusStrip_;
  std::unique_ptr<ModelPickerModel> modelPicker_;
  std::unique_ptr<MenuCommandsModel> menus_;
  std::unique_ptr<QuickOpenModel> quickOpen_;
  std::unique_ptr<SidebarModel> sidebar_;
  std::unique_ptr<SetupChecklistCardModel> setupChecklist_;
  std::unique_ptr<CodeEmptyModel> codeEmptyModel_;
  std::unique_ptr<StartersStepModel> startersModel_;
  std::unique_ptr<InspectorModel> inspector_;
  std::unique_ptr<SkillSheets> skillSheets_;
  std::unique_ptr<LoadSheetPresenter> loadSheet_;
  std::unique_ptr<ChatImportSheetModel> chatImport_;
  std::unique_ptr<OnboardingModel> onboarding_;
  std::unique_ptr<ModelsScreenModel> modelsScreen_;
  std::unique_ptr<DownloadsScreenModel> downloadsScreen_;

  bool onboardingDone_ = false, powerMode_ = false, codeEmpty_ = false, showsWorkspaceMenu_ = false;
  bool showsInspectorButton_ = false, showInspector_ = true, inspectorAvailable_ = false, showQuickOpen_ = false;
  bool createSkill_ = false, installSkill_ = false, starters_ = false, pendingLoad_ = false;
  std::optional<bool> lastPowerMode_;
  int changedFiles_ = 0;
  QString workMode_, screen_, title_, projectFolder_;
  QVariantMap sizes_;
  std::unique_ptr<StateBridges> bridge_;
  std::unique_ptr<FollowedBridges> agentBridge_;
};

}  // namespace OrvaneViews
