/*
 * Runs the whole program inside a test process and drives its windows as a user would. ProgramHome
 * prepares the folders, helper link and environment; RunningProgram then launches the program on
 * them, waits for its startup tasks and, when destroyed, quits and winds it down. The free
 * functions find items, click, answer file dialogs and load a model, waiting through runUntil(),
 * which keeps Qt events running on the calling thread.
 */
#include "RunningProgram.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <sys/Folders.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/App/WindDown.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/ModelPickerModel.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace ViewsTest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return FreshHome::processEventsUntil(done, static_cast<int>(limit.count()));
}

namespace {

sys::Log::Options programLog() {
  auto options = sys::Log::Options::forApplication(sys::Folders::fromEnvironment());
  options.toStandardError = false;
  return options;
}

// The value is copied before unsetenv, because the pointer from getenv may not outlive the
// removal.
std::optional<std::string> takeVariable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken = value ? std::optional<std::string>(value) : std::nullopt;
  ::unsetenv(name);
  return taken;
}

// A variable that was not set before is left as it is now, not removed.
void restoreVariable(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
}

}  // namespace

RunningProgram::RunningProgram(const fs::path& executable) : log(programLog()) {
  launch = std::make_unique<Orvane::AppLaunch>(Orvane::AppLaunchEnvironment{
      .folders = sys::Folders::fromEnvironment(),
      .executable = executable,
      .mainExecutor = main,
      .clock = conc::systemClock(),
      .log = log,
      .probeHardware = [] { return HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8); },
      // The machine's own network never reaches the tests.
      .networkMonitors = [](sys::NetworkPathMonitor::Handler) { return std::unique_ptr<sys::NetworkPathMonitor>(); },
  });
  delegate = std::make_unique<OrvaneApp::AppDelegate>(state(), log.logger("app"), [this] {
    // The test's own handler runs before the count goes up, so whoever waits for `terminations`
    // knows that it has finished.
    if (onTerminate) onTerminate();
    ++terminations;
  });
  // Each startup task gets its own 20 seconds; a late one fails the test but does not stop the
  // constructor.
  for (const auto& task : launch->startupTasks()) EXPECT_TRUE(runUntil([&] { return task.isDone(); }, 20s));
}

RunningProgram::~RunningProgram() {
  // A window run ends through the quit sequence, as the program's always
  // does (a test that stopped early has not quit yet).
  if (delegate && delegate->isAttached() && !delegate->isQuitting()) delegate->requestQuit();
  if (delegate && delegate->isAttached()) runUntil([&] { return terminations > 0; }, 60s);
  // The delegate was built on the launch's state, so it goes before the launch is wound down and
  // released.
  delegate.reset();
  // A test that ended the program itself has nothing left to end.
  if (launch) OrvaneApp::windDown(*launch);
  launch.reset();
  // The program's windows went with it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Deferred deletions have just been carried out, so a top-level window still listed here is held
  // by something other than the program.
  for (auto* window : QGuiApplication::topLevelWindows())
    ADD_FAILURE() << "a window outlived the program: " << window->metaObject()->className();
}

std::string RunningProgram::logText() const {
  std::string text;
  std::error_code error;
  // With the error code a missing log folder yields an empty text instead of an exception. Files
  // come in no fixed order, so search the text for lines rather than compare positions across
  // files.
  for (const auto& entry : fs::directory_iterator(sys::Folders::fromEnvironment().logs(), error)) {
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

void RunningProgram::skipSetup() const {
  auto& settings = state().settings();
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  settings.mode.set(Orvane::AppMode::power);
}

// Temperature 0 makes the model take its likeliest token, which keeps replies repeatable; the
// token limit bounds how long a test waits.
void RunningProgram::greedyReplies(std::int64_t tokens) const {
  auto& settings = state().settings();
  settings.temperature.set(0);
  settings.maxReplyTokens.set(tokens);
}

ProgramHome::ProgramHome() : display_(takeVariable("DISPLAY")), wayland_(takeVariable("WAYLAND_DISPLAY")) {
  fs::create_directories(executable().parent_path());
  const fs::path build = home() / "share/orvane/helpers/mlx/1_0_0";
  fs::create_directories(build);
  // create_symlink throws if the link already exists, so each ProgramHome needs a home without
  // one.
  fs::create_symlink(ORVANE_HELPER_PROGRAM, build / "orvane-mlx-helper");
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
}

ProgramHome::~ProgramHome() {
  restoreVariable("DISPLAY", display_);
  restoreVariable("WAYLAND_DISPLAY", wayland_);
}

// Written once per home; later calls return the same folder untouched.
fs::path ProgramHome::tinyModel() {
  const fs::path folder = home() / "Tiny-MLX";
  if (!fs::exists(folder)) tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  return folder;
}

// Null for a missing window, an unknown name and a hidden item alike, so it can be polled while a
// window is still being built.
QQuickItem* visibleItem(QQuickWindow* window, const char* name) {
  auto* found = window ? window->findChild<QQuickItem*>(name) : nullptr;
  return found && found->isVisible() ? found : nullptr;
}

// A null target fails the test and leaves only this function; the caller carries on. The click
// lands on the item's centre in scene coordinates: a 100 by 40 item at (10, 10), unscaled, is hit
// at (60, 30).
void click(QQuickWindow* window, QQuickItem* target) {
  ASSERT_NE(target, nullptr);
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

OrvaneViews::MainWindowModel* windowModel(QQuickWindow* window) {
  return qobject_cast<OrvaneViews::MainWindowModel*>(window->property("model").value<QObject*>());
}

// Waits up to five seconds for an open dialog and returns false if none comes. True means that the
// choice was handed over, not that the program has acted on it.
bool chooseInDialog(QQuickWindow* window, const fs::path& chosen) {
  // The dialog's own window of files or folders, drawn over the window.
  QObject* shown = nullptr;
  bool folders = false;
  runUntil(
      [&] {
        for (auto* object : window->findChildren<QObject*>()) {
          const bool files = object->inherits("QQuickFileDialogImpl");
          if ((files || object->inherits("QQuickFolderDialogImpl")) && object->property("opened").toBool()) {
            shown = object;
            folders = !files;
            return true;
          }
        }
        return false;
      },
      5s);
  if (!shown) return false;
  const auto url = [](const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); };
  // The folder is set before the selection, so that the dialog already shows the place the chosen
  // path lies in.
  shown->setProperty("currentFolder", url(chosen.parent_path()));
  shown->setProperty(folders ? "selectedFolder" : "selectedFile", url(chosen));
  QMetaObject::invokeMethod(shown, "accept");
  return true;
}

namespace {

// The model picker's key of the first library model it lists; empty without one.
QString firstModelKey(OrvaneViews::ModelPickerModel& picker) {
  for (const auto& row : picker.rows()) {
    const QString key = row.toMap()["key"].toString();
    if (key.startsWith("model:")) return key;
  }
  return {};
}

}  // namespace

// Goes through the picker in steps, each waiting for the one before: a listed model, a pending
// load, then a loaded chat model. A library that already lists a model skips the dialog, and its
// first model is loaded whatever `folder` says. Each failed step records its own failure and
// returns false.
bool openAndLoad(RunningProgram& program, QQuickWindow* window, const fs::path& folder) {
  auto& state = program.state();
  auto& picker = windowModel(window)->modelPickerModel();
  if (firstModelKey(picker).isEmpty()) {
    // "Open Model…" shows the program's file dialog over the window; an MLX
    // folder is chosen through its config.json.
    picker.choose("openModel");
    if (!chooseInDialog(window, folder / "config.json")) {
      ADD_FAILURE() << "the file dialog did not take the file";
      return false;
    }
    if (!runUntil([&] { return !firstModelKey(picker).isEmpty(); }, 30s)) {
      ADD_FAILURE() << "the chosen folder did not reach the library";
      return false;
    }
  }
  picker.choose(firstModelKey(picker));
  if (!runUntil([&] { return state.models.pendingLoad().has_value(); }, 10s)) {
    ADD_FAILURE() << "no load options asked for";
    return false;
  }
  // The pending load's own options are confirmed unchanged.
  state.flows().loading.confirmPendingLoad(state.models.pendingLoad()->options, false);
  if (!runUntil([&] { return state.loadedChatModel().has_value(); }, 120s)) {
    ADD_FAILURE() << (state.status.status() ? "the load failed" : "not loaded in time");
    return false;
  }
  return true;
}

}  // namespace ViewsTest
