// The program's delegate in one process with the root state of a real launch
// over a fresh home: the road from "Open Model…" through a reply of the real
// helper on a tiny model to the chat shown again after a restart, quitting
// while a reply streams, the quit rules, attaching once, and links.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <ChatKit/GenerationSettings.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/App/AppDelegate.hpp>
#include <Orvane/App/WindDown.hpp>
#include <Orvane/AppLaunch.hpp>
#include <Orvane/AppState.hpp>
#include <Orvane/AppearanceModel.hpp>
#include <Orvane/ModelFileChooser.hpp>
#include <Orvane/Views/ChatScreenModels.hpp>
#include <Orvane/Views/ModelPickerModel.hpp>
#include <Orvane/Views/MainWindowModel.hpp>
#include <Orvane/Views/MessageListModel.hpp>
#include <Orvane/Views/QtMainExecutor.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the Qt event loop until `done` holds or `limit` passed.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Answers every "Open Model" with one location, as a person picking it would.
class PickingChooser final : public Orvane::ModelFileChooser {
 public:
  PickingChooser(fs::path picked, conc::Executor& main) : picked_(std::move(picked)), main_(main) {}
  void choose(const Orvane::ModelFileChooserRequest&, Completion done) override {
    main_.post([done = std::move(done), picked = picked_] { done(picked); });
  }

 private:
  fs::path picked_;
  conc::Executor& main_;
};

// Greedy replies: the tiny model's random weights then give the same reply on
// every run, never one that ends at its first token.
conc::Task<ChatKit::GenerationSettings> withReplyLimit(ChatKit::GenerationSettings settings, std::int64_t tokens) {
  settings.maxTokens = tokens;
  settings.temperature = 0;
  settings.topP.reset();
  settings.topK.reset();
  settings.minP.reset();
  co_return settings;
}

// One run of the program inside the test: the launch over the home's XDG
// folders, the GUI thread's executor and the delegate, whose quitting only
// counts here instead of ending the event loop.
struct RunningApp {
  OrvaneViews::QtMainExecutor main;
  sys::Log log;
  std::unique_ptr<Orvane::AppLaunch> launch;
  std::unique_ptr<OrvaneApp::AppDelegate> delegate;
  int terminations = 0;
  std::function<void()> onTerminate;
  // The root states the desktop integration was asked to be made for.
  std::vector<std::weak_ptr<Orvane::AppState>> desktopsMade;
  std::vector<std::string> linksFollowed;

  RunningApp(const fs::path& home, const fs::path& executable)
      : log([&] {
          sys::Log::Options o;
          o.folder = home / "test-logs";
          o.toStandardError = false;
          return o;
        }()) {
    Orvane::AppStateHooks hooks;
    hooks.recordDeepLinkOpened = [this](std::string_view kind) { linksFollowed.emplace_back(kind); };
    launch = std::make_unique<Orvane::AppLaunch>(Orvane::AppLaunchEnvironment{
        .folders = sys::Folders::fromEnvironment(),
        .executable = executable,
        .mainExecutor = main,
        .clock = conc::systemClock(),
        .log = log,
        .probeHardware = [] { return HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8); },
        // The machine's own network never reaches the tests.
        .networkMonitors = [](sys::NetworkPathMonitor::Handler) { return std::unique_ptr<sys::NetworkPathMonitor>(); },
        .hooks = std::move(hooks),
    });
    auto makeDesktop = [this](std::weak_ptr<Orvane::AppState> state) {
      desktopsMade.push_back(std::move(state));
      return std::shared_ptr<Orvane::DesktopIntegration>();
    };
    delegate = std::make_unique<OrvaneApp::AppDelegate>(state(), log.logger("app"), makeDesktop, [this] {
      if (onTerminate) onTerminate();
      ++terminations;
    });
    for (const auto& task : launch->startupTasks()) EXPECT_TRUE(runUntil([&] { return task.isDone(); }, 20s));
  }
  ~RunningApp() {
    delegate.reset();
    OrvaneApp::windDown(*launch);
    launch.reset();
  }
  Orvane::AppState& state() const { return launch->state(); }
  void replyLimit(std::int64_t tokens) {
    state().chatCalls.completeSettings = [tokens](ChatKit::GenerationSettings g, Orvane::TurnNotes, OrvaneCore::UUID) {
      return withReplyLimit(std::move(g), tokens);
    };
  }
};

class AppDelegateTest : public ViewsTest::FreshHome {
 protected:
  // "bin/orvane" in the home, with the real helper as its shipped MLX build.
  AppDelegateTest() {
    fs::create_directories(executable().parent_path());
    const fs::path build = home() / "share/orvane/helpers/mlx/1_0_0";
    fs::create_directories(build);
    fs::create_symlink(ORVANE_HELPER_PROGRAM, build / "orvane-mlx-helper");
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
  }
  fs::path executable() const { return home() / "bin/orvane"; }

  static QQuickItem* item(QQuickWindow* window, const char* name) {
    auto* found = window ? window->findChild<QQuickItem*>(name) : nullptr;
    return found && found->isVisible() ? found : nullptr;
  }
  // A press and release of the left button in the middle of the item.
  static void click(QQuickWindow* window, QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
};

OrvaneViews::MainWindowModel* windowModel(QQuickWindow* window) {
  return qobject_cast<OrvaneViews::MainWindowModel*>(window->property("model").value<QObject*>());
}

// The rows the window's transcript shows.
OrvaneViews::MessageListModel* transcript(QQuickWindow* window) {
  auto* model = windowModel(window);
  return model ? model->chatScreen()->messages() : nullptr;
}

// The model picker's key of the first library model it lists; empty without one.
QString firstModelKey(OrvaneViews::ModelPickerModel& picker) {
  for (const auto& row : picker.rows()) {
    const QString key = row.toMap()["key"].toString();
    if (key.startsWith("model:")) return key;
  }
  return {};
}

// What the reply row and the recent errors say, for a reply that came back empty.
std::string whyTheReplyIsEmpty(Orvane::AppState& state, const OrvaneViews::MessageListModel::Row& row) {
  std::string said = "body \"" + row.body.toStdString() + "\", placeholder \"" + row.placeholder.toStdString() +
                     "\", footer \"" + row.footer.toStdString() + "\"";
  const auto errors = state.status.recentErrors();
  if (!errors.empty()) said += ", latest error: " + errors.front().error.debugDescription();
  return said;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The road a person takes: open a tiny model through "Open Model…", load it
// in the real helper, type a message and press Return; the reply grows in
// the transcript and is stored, and a second start shows the chat again.
// There, quitting while a reply streams stops it and ends the helper before
// the program may end.
TEST_F(AppDelegateTest, ATinyModelAnswersInTheWindowAndTheChatIsShownAfterARestart) {
  const fs::path folder = home() / "Tiny-MLX";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  std::string reply;
  {
    RunningApp app(home(), executable());
    // Set-up is finished (its flow is not part of this road).
    app.state().settings().onboardingStep.set("done");
    app.state().settings().startersOffered.set(true);
    app.state().settings().mode.set(Orvane::AppMode::power);
    auto* window = app.delegate->openMainWindow();
    ASSERT_NE(window, nullptr);
    app.state().modelFileChooser = std::make_shared<PickingChooser>(folder, app.main);
    app.replyLimit(160);

    // Power mode's "Open Model…" in the model picker adds the folder to the
    // library; choosing it there asks for the load options, which the load
    // sheet confirms as it shows them.
    auto& picker = windowModel(window)->modelPickerModel();
    picker.choose("openModel");
    ASSERT_TRUE(runUntil([&] { return !firstModelKey(picker).isEmpty(); }, 30s));
    picker.choose(firstModelKey(picker));
    ASSERT_TRUE(runUntil([&] { return app.state().models.pendingLoad().has_value(); }, 10s));
    app.state().confirmPendingLoad(app.state().models.pendingLoad()->options, false);
    ASSERT_TRUE(runUntil([&] { return app.state().loadedChatModel().has_value(); }, 120s))
        << (app.state().status.status() ? "the load failed" : "not loaded in time");
    EXPECT_TRUE(runUntil([&] { return item(window, "pickerTitle")->property("text").toString().contains("Tiny"); }, 5s))
        << item(window, "pickerTitle")->property("text").toString().toStdString();

    auto* messages = transcript(window);
    std::vector<QString> streamedTexts;
    QObject::connect(messages, &QAbstractItemModel::dataChanged, [&](const QModelIndex& first, const QModelIndex&) {
      if (!first.data(OrvaneViews::MessageListModel::StreamingRole).toBool()) return;
      const QString text = first.data(OrvaneViews::MessageListModel::TextRole).toString();
      if (!text.isEmpty() && (streamedTexts.empty() || streamedTexts.back() != text)) streamedTexts.push_back(text);
    });

    click(window, item(window, "composerText"));
    ASSERT_TRUE(runUntil([&] { return item(window, "composerText")->hasActiveFocus(); }, 5s));
    for (const char key : std::string("hello")) QTest::keyClick(window, key);
    ASSERT_EQ(item(window, "composerText")->property("text").toString(), "hello");
    QTest::keyClick(window, Qt::Key_Return);
    // A short reply may start and end between two looks at the running task,
    // so the test waits for the finished reply row instead.
    const auto replied = [&] {
      return !app.state().tasks.generationTask() && messages->rowCount() == 2 && !messages->rows()[1].streaming &&
             !messages->rows()[1].text.isEmpty();
    };
    ASSERT_TRUE(runUntil(replied, 120s)) << (messages->rowCount() == 2
                                                 ? whyTheReplyIsEmpty(app.state(), messages->rows()[1])
                                                 : std::to_string(messages->rowCount()) + " rows");
    EXPECT_EQ(messages->rows()[0].text, "hello");
    reply = messages->rows()[1].text.toStdString();
    EXPECT_FALSE(reply.empty()) << whyTheReplyIsEmpty(app.state(), messages->rows()[1]);
    EXPECT_GE(streamedTexts.size(), 2u) << "the reply grew over several updates";
    EXPECT_EQ(item(window, "composerText")->property("text").toString(), "");

    app.delegate->requestQuit();
    ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 30s));
  }

  RunningApp again(home(), executable());
  auto* window = again.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runUntil([&] { return item(window, "messageList") != nullptr; }, 10s));
  auto* messages = transcript(window);
  ASSERT_EQ(messages->rowCount(), 2);
  EXPECT_EQ(messages->rows()[0].text, "hello");
  EXPECT_EQ(messages->rows()[1].text.toStdString(), reply);

  // The model of the last run comes back (or is opened again) for a long reply.
  if (!again.state().loadedChatModel()) {
    auto& picker = windowModel(window)->modelPickerModel();
    ASSERT_TRUE(runUntil([&] { return !firstModelKey(picker).isEmpty(); }, 30s));
    picker.choose(firstModelKey(picker));
    ASSERT_TRUE(runUntil([&] { return again.state().models.pendingLoad().has_value(); }, 10s));
    again.state().confirmPendingLoad(again.state().models.pendingLoad()->options, false);
  }
  ASSERT_TRUE(runUntil([&] { return again.state().loadedChatModel().has_value(); }, 120s));
  const pid_t helper = again.state().loadedChatModel()->pid;
  ASSERT_GT(helper, 0);
  again.replyLimit(100000);
  ASSERT_TRUE(again.state().send("tell me everything"));
  ASSERT_TRUE(runUntil([&] { return !again.state().turn.streamingText().empty(); }, 60s));
  bool streamingWhenEnded = true;
  bool helperGoneWhenEnded = false;
  again.onTerminate = [&] {
    streamingWhenEnded = again.state().tasks.generationTask().has_value();
    helperGoneWhenEnded = processGone(helper);
  };
  again.delegate->requestQuit();
  EXPECT_TRUE(window->isVisible()) << "the window stays until the quit sequence ends";
  ASSERT_TRUE(runUntil([&] { return again.terminations == 1; }, 60s));
  EXPECT_FALSE(streamingWhenEnded);
  EXPECT_TRUE(helperGoneWhenEnded);
}

// A free port on the loopback address for the local server.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

DownloadKit::DownloadEvent downloadChanged(DownloadKit::DownloadState state) {
  DownloadKit::DownloadJob job;
  job.id = "6F1C1A52-0B57-4F3C-9E55-2B1D6A0C8E11";
  job.localModelID = "tiny";
  job.state = state;
  return {DownloadKit::DownloadEvent::Changed{job}};
}

// Closing the last main window quits through the quit sequence unless
// something keeps the program running; when the last download ends or the
// server stops with no main window visible, the program quits by itself
// unless a setting keeps it; with a window open nothing happens.
TEST_F(AppDelegateTest, QuitRulesFollowWhatKeepsTheProgramRunning) {
  enum class Reason { none, download, server, keepInMenuBar, hideDockIcon };
  struct Case {
    const char* name;
    Reason reason;
    bool quitsOnClose;
    bool quitsWhenBackgroundEnds;
    bool windowOpenWhenItEnds = false;
  };
  const Case cases[] = {
      {"nothing", Reason::none, true, false},
      {"a download", Reason::download, false, true},
      {"the server", Reason::server, false, true},
      {"keep in the menu bar", Reason::keepInMenuBar, false, false},
      {"hidden dock icon", Reason::hideDockIcon, false, false},
      {"a download ending with a window open", Reason::download, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app(home(), executable());
    auto& state = app.state();
    // The cases share one home: the settings of the last case are undone.
    state.settings().keepInMenuBar.set(false);
    state.settings().hideDockIcon.set(false);
    auto* window = app.delegate->openMainWindow();
    ASSERT_NE(window, nullptr);
    auto run = [&](conc::Task<void> task) {
      auto handle = conc::spawn(app.main, std::move(task));
      EXPECT_TRUE(runUntil([&] { return handle.isDone(); }, 10s));
    };
    switch (c.reason) {
      case Reason::none: break;
      case Reason::download:
        run(state.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::running)));
        break;
      case Reason::server:
        state.settings().apiServerPort.set(freePort());
        run(state.startAPIServer());
        break;
      case Reason::keepInMenuBar: state.settings().keepInMenuBar.set(true); break;
      case Reason::hideDockIcon: state.settings().hideDockIcon.set(true); break;
    }
    EXPECT_EQ(state.keepsRunningWithoutWindows(), c.reason != Reason::none);

    std::vector<QQuickWindow*> extra;
    if (c.windowOpenWhenItEnds) extra.push_back(app.delegate->openMainWindow());
    window->close();
    runUntil([&] { return app.terminations > 0; }, 2s);
    EXPECT_EQ(app.terminations, c.quitsOnClose ? 1 : 0);
    if (c.quitsOnClose) continue;
    EXPECT_EQ(app.delegate->visibleMainWindows(), c.windowOpenWhenItEnds ? 1 : 0);

    // The background work ends: a download finishes, the server stops. With
    // only a setting keeping it running, a download still comes and goes.
    if (c.reason == Reason::server) {
      run(state.stopAPIServer());
    } else {
      if (c.reason != Reason::download) {
        run(state.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::running)));
      }
      run(state.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::done)));
    }
    runUntil([&] { return app.terminations > 0; }, 2s);
    EXPECT_EQ(app.terminations, c.quitsWhenBackgroundEnds ? 1 : 0);
  }
}

// Quitting before any main window was shown ends at once, without the quit
// sequence.
TEST_F(AppDelegateTest, QuittingBeforeAnyWindowEndsAtOnce) {
  RunningApp app(home(), executable());
  app.delegate->requestQuit();
  EXPECT_EQ(app.terminations, 1);
  EXPECT_FALSE(app.delegate->isAttached());
  EXPECT_TRUE(app.desktopsMade.empty());
}

// The first main window attaches the delegate: one desktop integration and
// the appearance applied once; a second window changes neither.
TEST_F(AppDelegateTest, OnlyTheFirstMainWindowAttaches) {
  RunningApp app(home(), executable());
  auto& appearance = Orvane::AppearanceModel::shared();
  const auto storedSize = app.state().settings().textSize();
  appearance.setTextSize(storedSize.larger());
  ASSERT_NE(app.delegate->openMainWindow(), nullptr);
  EXPECT_TRUE(app.delegate->isAttached());
  EXPECT_EQ(appearance.textSize(), storedSize) << "attaching applies the stored appearance";
  ASSERT_EQ(app.desktopsMade.size(), 1u);
  EXPECT_EQ(app.desktopsMade[0].lock().get(), &app.state());

  appearance.setTextSize(storedSize.larger());
  ASSERT_NE(app.delegate->openMainWindow(), nullptr);
  EXPECT_EQ(app.delegate->visibleMainWindows(), 2);
  EXPECT_EQ(app.desktopsMade.size(), 1u) << "no second desktop integration";
  EXPECT_EQ(appearance.textSize(), storedSize.larger()) << "not applied a second time";
  appearance.setTextSize(storedSize);
}

// A later start's link goes to one open main window and is followed once; a
// start without a link opens no window while one is open and opens one when
// none is.
TEST_F(AppDelegateTest, ALaterStartsLinkIsFollowedOnceByOneWindow) {
  RunningApp app(home(), executable());
  auto& state = app.state();
  state.settings().onboardingStep.set(std::string("done"));
  state.settings().keepInMenuBar.set(true);
  auto* first = app.delegate->openMainWindow();
  auto* second = app.delegate->openMainWindow();
  ASSERT_TRUE(first && second);

  app.delegate->handleArguments({"--flag", "orvane://settings/appearance"});
  EXPECT_EQ(app.linksFollowed, std::vector<std::string>{"settings"});
  EXPECT_EQ(state.settingsTab(), OrvaneCore::SettingsSection::appearance);
  EXPECT_EQ(app.delegate->visibleMainWindows(), 2) << "no third window";

  app.delegate->handleArguments({"orvane://nowhere"});
  EXPECT_EQ(app.linksFollowed.size(), 1u) << "a malformed link is ignored";
  app.delegate->handleArguments({});
  EXPECT_EQ(app.delegate->visibleMainWindows(), 2);

  first->close();
  second->close();
  ASSERT_TRUE(runUntil([&] { return app.delegate->visibleMainWindows() == 0; }, 5s));
  EXPECT_EQ(app.terminations, 0) << "kept running by the setting";
  app.delegate->handleArguments({});
  EXPECT_EQ(app.delegate->visibleMainWindows(), 1) << "a start without a link opens a window when none is open";
  app.delegate->handleArguments({"orvane://settings"});
  EXPECT_EQ(app.delegate->visibleMainWindows(), 1);
  EXPECT_EQ(app.linksFollowed.size(), 2u);
}

}  // namespace
