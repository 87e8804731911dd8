// The view model of a window's workspace: the layout as plain values for
// QML (the tree, the panes and their tabs), the commands of the tab chips,
// the panes' drop targets and the workspace menu, and the terminal items of
// the terminal tabs. It owns the window's workspace model; every change goes
// through it, and the arithmetic of splits and drops is the core's.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <Orvane/workspace/WorkspaceModel.hpp>

class QQuickItem;

namespace Orvane {
class AgentController;
}

namespace OrvaneViews {

class FilePreviewViewModel;
class StateBridge;

class WorkspaceViewModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // {kind: "pane", id} or {kind: "split", id, axis, children: [...]}
  Q_PROPERTY(QVariantMap root READ root NOTIFY layoutChanged)
  // [{id, focused, activeTabID, tabs: [{id, title, kind, closable, active}]}]
  Q_PROPERTY(QVariantList panes READ panes NOTIFY layoutChanged)
  Q_PROPERTY(int paneCount READ paneCount NOTIFY layoutChanged)
  // False while the layout is one pane holding only the main tab.
  Q_PROPERTY(bool showsTabBars READ showsTabBars NOTIFY layoutChanged)
  Q_PROPERTY(bool canSplitFocusedPane READ canSplitFocusedPane NOTIFY layoutChanged)
  Q_PROPERTY(bool canCloseFocusedTab READ canCloseFocusedTab NOTIFY layoutChanged)
  Q_PROPERTY(QString draggingTabID READ draggingTabID NOTIFY draggingTabIDChanged)
  // The menu: terminals only in power mode; new terminals start in the
  // project folder, else the home folder.
  Q_PROPERTY(bool powerMode READ powerMode WRITE setPowerMode NOTIFY menuChanged)
  Q_PROPERTY(QString projectRoot READ projectRoot WRITE setProjectRoot NOTIFY menuChanged)
  Q_PROPERTY(QString menuHelp READ menuHelp NOTIFY menuChanged)
 public:
  struct Services {
    conc::Executor& mainExecutor;
    // What new shells are started with; the current user's when unset.
    std::function<Orvane::TerminalLaunchInputs()> launchInputs;
    // The home folder for terminals without a project; $HOME when unset.
    std::function<std::string()> home;
    // What the file previews of file tabs ask of the application: the
    // recognition language and the active coding agent (both may be unset).
    std::function<std::string()> recognitionLanguage = {};
    std::function<std::shared_ptr<Orvane::AgentController>()> activeAgent = {};
  };

  explicit WorkspaceViewModel(Services services, QObject* parent = nullptr);
  ~WorkspaceViewModel() override;

  Orvane::WorkspaceModel& model() { return *model_; }

  QVariantMap root() const { return root_; }
  QVariantList panes() const { return panes_; }
  int paneCount() const { return static_cast<int>(panes_.size()); }
  bool showsTabBars() const { return showsTabBars_; }
  bool canSplitFocusedPane() const { return canSplit_; }
  bool canCloseFocusedTab() const { return canCloseFocused_; }
  QString draggingTabID() const { return dragging_; }
  bool powerMode() const { return powerMode_; }
  void setPowerMode(bool on);
  QString projectRoot() const { return projectRoot_; }
  void setProjectRoot(const QString& folder);
  QString menuHelp() const {
    return powerMode_ ? QStringLiteral("Terminals, tabs and splits") : QStringLiteral("Tabs and splits");
  }

  // Chips and panes.
  Q_INVOKABLE void activate(const QString& tabID);
  Q_INVOKABLE void focus(const QString& paneID);
  Q_INVOKABLE void closeTab(const QString& tabID);
  Q_INVOKABLE bool canSplitTab(const QString& tabID) const;
  // "trailing" (Split Right) or "bottom" (Split Down), into a new pane beside the tab's own.
  Q_INVOKABLE void splitTab(const QString& tabID, const QString& edge);
  Q_INVOKABLE void openFile(const QString& path);
  // A file as a tab of its own pane on the trailing side of the focused one.
  Q_INVOKABLE void openBeside(const QString& path);

  // Dragging: a drag sets the tab id; a pane takes a drop only while it is set.
  Q_INVOKABLE void startDrag(const QString& tabID);
  Q_INVOKABLE bool acceptsDrop() const { return !dragging_.isEmpty(); }
  Q_INVOKABLE QString dropZone(double x, double y, double width, double height) const;
  Q_INVOKABLE QVariantMap dropHighlight(const QString& zone, double width, double height) const;
  // A drop of `text` on the pane in `zone`; text that names no tab only clears the drag.
  Q_INVOKABLE void drop(const QString& text, const QString& paneID, const QString& zone);

  // Splits: the child lengths and the weights after a divider drag.
  Q_INVOKABLE QVariantList childSizes(const QVariantList& weights, int children, double length,
                                      const QString& axis) const;
  Q_INVOKABLE QVariantList draggedWeights(const QVariantList& start, int children, int boundary, double translation,
                                          double length, const QString& axis) const;

  // The menu.
  Q_INVOKABLE void newTerminal(const QString& edge = {});
  Q_INVOKABLE void splitFocusedPane(const QString& edge);
  Q_INVOKABLE void closeFocusedTab();

  // The tab's terminal item, started on first use; the model keeps it.
  Q_INVOKABLE QQuickItem* terminal(const QString& tabID, const QString& cwd, bool isDark);
  // The file tab's preview, made on first use and kept while the tab is
  // open, so its edits and read text survive switching tabs.
  Q_INVOKABLE FilePreviewViewModel* filePreview(const QString& tabID, const QString& path);

 Q_SIGNALS:
  void layoutChanged();
  void draggingTabIDChanged();
  void menuChanged();

 private:
  void refresh();

  Services services_;
  std::unique_ptr<Orvane::WorkspaceModel> model_;
  std::unique_ptr<StateBridge> bridge_;
  QVariantMap root_;
  QVariantList panes_;
  bool showsTabBars_ = false;
  bool canSplit_ = false;
  bool canCloseFocused_ = false;
  QString dragging_;
  bool powerMode_ = false;
  QString projectRoot_;
  std::map<QString, FilePreviewViewModel*> previews_;
};

// The session factory of the workspace model: a started terminal item.
Orvane::WorkspaceTerminalFactory terminalItemFactory();

}  // namespace OrvaneViews
