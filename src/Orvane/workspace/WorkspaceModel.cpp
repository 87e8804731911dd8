/*
 * Applies the layout operations of one window and keeps its terminal sessions in step with the
 * tabs. Layout changes go through `layout`, while sessions sit in `terminals_` and their exit
 * observers in `observers_`, both keyed by tab id. `terminal()` starts a session the first time a
 * tab is shown; when its shell ends, the observer posts to the main executor, which calls
 * `closeTab`. Every session is ended through `disposeTerminal`, whether its tab is closed or the
 * whole model goes away.
 */
#include <Orvane/workspace/WorkspaceModel.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>

#include <OrvaneCore/desktop/Appearance.hpp>

#include <cmath>
#include <vector>

namespace Orvane {

// `self_` is a shared cell holding `this`: exit callbacks keep only weak copies, so resetting it
// in the destructor turns them into no-ops. `mainExecutor` and `makeTerminal` get no default here
// and must be supplied by the caller.
WorkspaceModel::WorkspaceModel(Services services)
    : services_(std::move(services)), self_(std::make_shared<WorkspaceModel*>(this)) {
  if (!services_.launchInputs) services_.launchInputs = [] { return TerminalLaunchInputs::current(); };
  if (!services_.fontSize)
    services_.fontSize = [] { return OrvaneCore::InterfaceScale{AppearanceModel::sharedInterfaceScale()}.scaled(12); };
  if (!services_.highContrast) services_.highContrast = [] { return AppearanceModel::sharedIncreaseContrast(); };
}

WorkspaceModel::~WorkspaceModel() {
  // Sessions end with their window; an end reported afterwards finds no model.
  self_.reset();
  shutDownTerminals();
}

void WorkspaceModel::restore(const std::optional<std::string>& bytes, bool keepTerminals) {
  if (!bytes) return;
  WorkspaceLayoutState decoded;
  try {
    decoded = decodeWorkspaceLayout(*bytes);
  } catch (const OrvaneCore::DecodingError&) {
    return;
  }
  layout.set(decoded.sanitized(keepTerminals));
}

void WorkspaceModel::open(const WorkspaceTab& tab, std::optional<WorkspaceDropEdge> edge) {
  layout.modify([&](WorkspaceLayoutState& l) { l.open(tab, edge); });
}

void WorkspaceModel::activate(std::string_view tabID) {
  layout.modify([&](WorkspaceLayoutState& l) { l.activate(tabID); });
}

void WorkspaceModel::focus(UUID paneID) {
  if (layout().focusedPaneID == paneID) return;
  layout.modify([&](WorkspaceLayoutState& l) { l.focus(paneID); });
}

void WorkspaceModel::move(std::string_view tabID, UUID toPane, WorkspaceDropEdge edge) {
  const std::string id(tabID);  // the id may live in draggingTabID, which is cleared below
  layout.modify([&](WorkspaceLayoutState& l) { l.move(id, toPane, edge); });
  draggingTabID.set(std::nullopt);
}

void WorkspaceModel::splitFocusedPane(WorkspaceDropEdge edge) {
  const auto& current = layout();
  if (!current.focusedPaneID) return;
  auto pane = current.pane(*current.focusedPaneID);
  if (!pane || pane->tabs.size() < 2) return;
  // Tab and pane ids are copied out first, so the change below does not depend on state it is
  // rewriting.
  const std::string tabID = pane->activeTab()->id();
  const UUID paneID = pane->id;
  layout.modify([&](WorkspaceLayoutState& l) { l.move(tabID, paneID, edge); });
}

bool WorkspaceModel::canSplitFocusedPane() const {
  const auto& current = layout();
  // Three panes may still be split into four; with four the answer is false.
  if (current.panes.size() > 3 || !current.focusedPaneID) return false;
  auto pane = current.pane(*current.focusedPaneID);
  return pane && pane->tabs.size() >= 2;
}

void WorkspaceModel::closeTab(std::string_view tabID) {
  // The view may point into the layout or session data changed below, so the id is copied; `found`
  // is a copy for the same reason.
  const std::string id(tabID);
  std::optional<WorkspaceTab> found;
  for (const auto& tab : layout().allTabs())
    if (tab.hasID(id)) {
      found = tab;
      break;
    }
  // An unknown id ends here too, so an exit reported after the user has closed the tab does
  // nothing.
  if (!found || found->isMain()) return;
  layout.modify([&](WorkspaceLayoutState& l) { l.close(id); });
  disposeTerminal(found->id());
}

void WorkspaceModel::closeTerminalTabs() {
  for (const auto& tab : layout().allTabs())
    if (tab.asTerminal()) closeTab(tab.id());
}

void WorkspaceModel::shutDownTerminals() {
  std::vector<std::string> keys;
  // `disposeTerminal` erases from `terminals_`, which would invalidate the iterator of a loop
  // running over the map itself, so the keys are collected first.
  for (const auto& [key, terminal] : terminals_) keys.push_back(key);
  for (const auto& key : keys) disposeTerminal(key);
}

void WorkspaceModel::disposeTerminal(const std::string& tabID) {
  observers_.erase(tabID);
  auto it = terminals_.find(tabID);
  if (it == terminals_.end()) return;
  // The session leaves the map before it is signalled, so a nested call for the same tab finds
  // nothing to end. The delegate is cleared ahead of the signals so that this deliberate end is
  // not reported as an exit.
  std::unique_ptr<WorkspaceTerminal> terminal = std::move(it->second);
  terminals_.erase(it);
  terminal->setProcessDelegate({});
  // POSIX `kill` reads zero and negative ids as process groups, so only a positive id leads to a
  // hang-up.
  if (auto pid = terminal->processID(); pid && *pid >= 1) terminal->hangUp();
  terminal->terminate();
  terminal->detach();
}

void WorkspaceModel::applyTerminalLook(WorkspaceTerminal& terminal, bool isDark) {
  const double size = services_.fontSize();
  // Runs on every `terminal()` call, hence the setters are used only for values that differ.
  if (terminal.fontSize() != size) terminal.setFontSize(size);
  const auto colours = terminalColours(isDark, services_.highContrast());
  if (terminal.colours() != colours) terminal.setColours(colours);
}

WorkspaceTerminal& WorkspaceModel::terminal(const std::string& tabID, const std::string& cwd, bool isDark) {
  if (auto it = terminals_.find(tabID); it != terminals_.end()) {
    applyTerminalLook(*it->second, isDark);
    return *it->second;
  }
  auto observer = std::make_shared<TerminalProcessObserver>();
  std::weak_ptr<WorkspaceModel*> weakSelf = self_;
  conc::Executor* executor = &services_.mainExecutor;
  // Closing the tab destroys the session, so the work is posted rather than done inside the
  // session's own callback. The model may be gone when the task runs, which the weak pointer
  // detects.
  observer->onExit = [weakSelf, executor, tabID] {
    executor->post([weakSelf, tabID] {
      if (auto self = weakSelf.lock()) (*self)->closeTab(tabID);
    });
  };
  const auto launch = terminalLaunch(cwd, services_.launchInputs());
  auto made =
      services_.makeTerminal(launch, services_.fontSize(), terminalColours(isDark, services_.highContrast()), observer);
  // The session holds its observer weakly; without this entry it would expire on return and no
  // exit would arrive.
  observers_[tabID] = std::move(observer);
  auto& stored = terminals_[tabID];
  stored = std::move(made);
  return *stored;
}

}  // namespace Orvane
