// The program's delegate: the main windows, arguments handed over by later
// launches, and the quit rules. It gives the root state the desktop's
// dialogs and panels (model files, project folders, open and save panels),
// PDF printing, the help, settings and alert windows. The first main window
// shown attaches the delegate to the root state, once per process: the
// appearance settings are applied, the desktop integration made, the root
// state told to ask whether to quit when its last download ends or its
// server stops, and what the root state still lacks is logged. Quitting
// runs the root state's quit sequence first and ends the event loop only
// after it, windows still shown; before the first main window was shown the
// program ends at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <conc/TaskHandle.hpp>
#include <sys/Log.hpp>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/workspace/WorkspaceRestore.hpp>

namespace Orvane {
class AppState;
class DesktopIntegration;
}  // namespace Orvane
namespace OrvaneViews {
class SystemTray;
}

namespace OrvaneApp {

class AppDelegate final : public QObject {
  Q_OBJECT
 public:
  // `terminate` ends the event loop once quitting may go on.
  AppDelegate(Orvane::AppState& state, sys::Logger log, std::function<void()> terminate = &QCoreApplication::quit);
  ~AppDelegate() override;

  // Opens a main window and returns it (null when the QML could not load).
  QQuickWindow* openMainWindow();
  // Arguments of a later launch: a link goes to one main window (opened when
  // none is) and is followed once; no link raises the most recently active
  // main window. The later launch's activation token, when it has one, lets
  // the window take the focus.
  void handleArguments(const std::vector<std::string>& arguments,
                       const std::optional<std::string>& activationToken = std::nullopt);
  // "--quick-ask": the Quick Ask panel as it was; with "--selection" it
  // shows the desktop's primary selection when that holds text.
  void showQuickAsk(bool withSelection);
  // Raises the most recently active main window, or opens one.
  void showMainWindow();
  QQmlEngine& engine() { return engine_; }
  // Every quit request: Ctrl+Q, the session's end, SIGTERM, SIGINT.
  void requestQuit();
  // A second interrupt while quitting ends the program at once.
  bool isQuitting() const { return quitting_; }
  int visibleMainWindows() const;
  bool isAttached() const { return attached_; }
  // The tray icon, made on attaching where widgets can be shown (a QApplication).
  OrvaneViews::SystemTray* tray() const { return tray_.get(); }

 private:
  void attach();
  // Something in the background ended: quits when nothing keeps the program
  // running and no main window is visible.
  void quitIfIdle();
  void followLink(const std::string& link);
  void windowClosed(QQuickWindow* window);
  // Opens the single window of `file`, or brings it forward when open.
  void openSingleWindow(QPointer<QQuickWindow>& window, const char* file);
  void openHelpWindow();
  // The settings window with its model, made once and kept.
  void openSettingsWindow();
  // A modal alert window of its own, deleted when it closes.
  void showAlert(const std::string& message, const std::string& detail);
  void finishQuit();

  Orvane::AppState& state_;
  sys::Logger log_;
  sys::Logger linkLog_;
  std::function<void()> terminate_;
  QQmlEngine engine_;
  struct MainWindow {
    QPointer<QQuickWindow> window;
    std::unique_ptr<OrvaneViews::MainWindowModel> model;
  };
  std::vector<MainWindow> windows_;
  // Whether a main window restored its workspace in this run.
  Orvane::WorkspaceRestoreRun workspaceRestoreRun_;
  QPointer<QQuickWindow> lastActive_;
  QPointer<QQuickWindow> helpWindow_;
  QPointer<QQuickWindow> settingsWindow_;
  bool attached_ = false;
  bool quitting_ = false;
  std::optional<conc::TaskHandle<void>> quitSequence_;
  std::unique_ptr<OrvaneViews::SystemTray> tray_;
};

}  // namespace OrvaneApp
