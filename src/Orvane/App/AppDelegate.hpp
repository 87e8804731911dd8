// The program's delegate: the main windows, arguments handed over by later
// launches, and the quit rules. Quitting runs the root state's quit sequence
// first and ends the event loop only after it, windows still shown; before
// the first main window was shown the program ends at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <conc/TaskHandle.hpp>
#include <sys/Log.hpp>

#include <Orvane/Views/MainWindowModel.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneApp {

class AppDelegate final : public QObject {
  Q_OBJECT
 public:
  AppDelegate(Orvane::AppState& state, sys::Logger log);
  ~AppDelegate() override;

  // Opens a main window and returns it (null when the QML could not load).
  QQuickWindow* openMainWindow();
  // Arguments of a later launch: a link goes to one main window (opened when
  // none is), no link raises the most recently active main window.
  void handleArguments(const std::vector<std::string>& arguments);
  // Every quit request: Ctrl+Q, the session's end, SIGTERM, SIGINT.
  void requestQuit();
  // A second interrupt while quitting ends the program at once.
  bool isQuitting() const { return quitting_; }
  int visibleMainWindows() const;

 private:
  void windowClosed(QQuickWindow* window);
  // Opens the single window of `file`, or brings it forward when open.
  void openSingleWindow(QPointer<QQuickWindow>& window, const char* file);
  void finishQuit();

  Orvane::AppState& state_;
  sys::Logger log_;
  QQmlEngine engine_;
  struct MainWindow {
    QPointer<QQuickWindow> window;
    std::unique_ptr<OrvaneViews::MainWindowModel> model;
  };
  std::vector<MainWindow> windows_;
  QPointer<QQuickWindow> lastActive_;
  QPointer<QQuickWindow> helpWindow_;
  QPointer<QQuickWindow> settingsWindow_;
  bool anyWindowShown_ = false;
  bool quitting_ = false;
  std::optional<conc::TaskHandle<void>> quitSequence_;
};

}  // namespace OrvaneApp
