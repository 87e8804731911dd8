// The workspace of one main window: its layout as an observed value changed
// only through the layout operations (each one announced change), the tab
// being dragged, and the terminal sessions behind its terminal tabs, which it
// owns so that a shell survives switching and moving its tab.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <conc/Executor.hpp>

#include <Orvane/state/Observed.hpp>
#include <Orvane/workspace/WorkspaceLayout.hpp>
#include <Orvane/workspace/WorkspaceTerminal.hpp>

namespace Orvane {

class WorkspaceModel {
 public:
  struct Services {
    conc::Executor& mainExecutor;
    WorkspaceTerminalFactory makeTerminal;
    // What a new shell is started with; TerminalLaunchInputs::current when unset.
    std::function<TerminalLaunchInputs()> launchInputs;
    // The terminal font size: 12 points times the interface scale.
    std::function<double()> fontSize;
    std::function<bool()> highContrast;
  };

  explicit WorkspaceModel(Services services);
  ~WorkspaceModel();
  WorkspaceModel(const WorkspaceModel&) = delete;
  WorkspaceModel& operator=(const WorkspaceModel&) = delete;

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<WorkspaceLayoutState> layout{registrar_, "layout"};
  Observed<std::optional<std::string>> draggingTabID{registrar_, "draggingTabID"};

  // Decodes, repairs and installs a saved layout; absent or unreadable bytes
  // change nothing.
  void restore(const std::optional<std::string>& bytes, bool keepTerminals);

  void open(const WorkspaceTab& tab, std::optional<WorkspaceDropEdge> edge = std::nullopt);
  void activate(std::string_view tabID);
  // Skipped when the pane is focused already.
  void focus(UUID paneID);
  // Then clears draggingTabID.
  void move(std::string_view tabID, UUID toPane, WorkspaceDropEdge edge);
  // The focused pane's current tab into a new pane at that edge of it.
  void splitFocusedPane(WorkspaceDropEdge edge);
  bool canSplitFocusedPane() const;
  // The main tab is never closed; a terminal tab's session ends with it.
  void closeTab(std::string_view tabID);
  void closeTerminalTabs();
  // Ends every session and keeps the tabs: showing one starts a new shell.
  void shutDownTerminals();

  // The tab's session, started on first use; font and colours brought up to
  // date on every call.
  WorkspaceTerminal& terminal(const std::string& tabID, const std::string& cwd, bool isDark);

  // Read by tests and the views; not observed.
  const std::map<std::string, std::unique_ptr<WorkspaceTerminal>>& terminals() const { return terminals_; }
  const std::map<std::string, std::shared_ptr<TerminalProcessObserver>>& observers() const { return observers_; }

 private:
  void disposeTerminal(const std::string& tabID);
  void applyTerminalLook(WorkspaceTerminal& terminal, bool isDark);

  Services services_;
  std::map<std::string, std::unique_ptr<WorkspaceTerminal>> terminals_;
  std::map<std::string, std::shared_ptr<TerminalProcessObserver>> observers_;
  std::shared_ptr<WorkspaceModel*> self_;
};

}  // namespace Orvane
