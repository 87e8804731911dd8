// The program inside a test, composed as main.cpp composes it: the launch over
// the fresh home's XDG folders, the GUI thread's executor and the program's
// own delegate with its dialogs, panels, windows and desktop integration.
// Only what lies outside the program is replaced: the machine's hardware
// probe and network watch, the X display (none, so no key is grabbed on a
// desktop the test does not own), and the end of the event loop, which is
// counted instead. The program's log goes to its own folder in the home.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/Log.hpp>

#include <Orvane/App/AppDelegate.hpp>
#include <Orvane/launch/AppLaunch.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>

#include "ViewsTestEnvironment.hpp"

class QQuickItem;
class QQuickWindow;

namespace ViewsTest {

// Runs the Qt event loop until `done` holds or `limit` passed.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct RunningProgram {
  OrvaneViews::QtMainExecutor main;
  sys::Log log;
  std::unique_ptr<Orvane::AppLaunch> launch;
  std::unique_ptr<OrvaneApp::AppDelegate> delegate;
  int terminations = 0;
  std::function<void()> onTerminate;

  // Waits for the launch's start-up tasks, as a window's first seconds do.
  RunningProgram(const std::filesystem::path& executable);
  // The program's end: the quit sequence when a window attached and the
  // test did not quit, then what follows the event loop (the delegate, the
  // wind-down, the launch), as far as the test did not end it itself.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  Orvane::AppState& state() const { return launch->state(); }
  // Everything the program logged so far.
  std::string logText() const;
  // Setup finished, the starters offered, in power mode: a person who has
  // used the program before.
  void skipSetup() const;
  // Replies of at most `tokens`, chosen greedily: the tiny model's random
  // weights then give the same reply on every run, never one that ends at
  // its first token (the model settings a person can change).
  void greedyReplies(std::int64_t tokens) const;
};

// A fresh home with "bin/orvane" and the real helper as its shipped MLX
// build, where the program is run.
class ProgramHome : public FreshHome {
 protected:
  ProgramHome();
  ~ProgramHome() override;
  std::filesystem::path executable() const { return home() / "bin/orvane"; }
  // A tiny model folder in the home, made once per test.
  std::filesystem::path tinyModel();

 private:
  std::optional<std::string> display_;
  std::optional<std::string> wayland_;
};

// The item of that object name in the window when it is visible.
QQuickItem* visibleItem(QQuickWindow* window, const char* name);
// A press and release of the left button in the middle of the item.
void click(QQuickWindow* window, QQuickItem* target);
OrvaneViews::MainWindowModel* windowModel(QQuickWindow* window);

// Picks `chosen` in the file or folder dialog that the program shows over
// the window (the desktop's dialog, drawn by Qt Quick here) and presses its
// accept button, as a person would; false when no dialog shows.
bool chooseInDialog(QQuickWindow* window, const std::filesystem::path& chosen);

// Opens the model folder through the model picker's "Open Model…" and the
// program's own file dialog, loads it with the options the load sheet
// shows, and waits until it is loaded; false when it is not.
bool openAndLoad(RunningProgram& program, QQuickWindow* window, const std::filesystem::path& folder);

}  // namespace ViewsTest
