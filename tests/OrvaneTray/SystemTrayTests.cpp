// The tray icon over a real root state: shown exactly while something keeps
// the program running, the percentage drawn into the icon and written in the
// tooltip, the menu's items and what they do, and the one notification
// where the desktop offers no tray.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppNotifications.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/tray/SystemTray.hpp>

#include "TrayTestEnvironment.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using DownloadKit::DownloadState;

// Stands in for the desktop's notifications: it keeps what is posted, in order, so a test can
// count the posts and read their text.
class RecordingTrayPoster final : public Orvane::NotificationPoster {
 public:
  // Answers yes at all times, so a caller that asks first still goes on to post.
  bool canPost() const override { return true; }
  void post(const Orvane::UserNotification& notification) override { posted.push_back(notification); }
  std::vector<Orvane::UserNotification> posted;
};

// A running job with one file, whose size is also the job's expected total, so 420 received of
// 1000 declared makes 42%. The id is the same at each call: setting the list again updates one
// job, and a progress entry must use "JOB-1" to belong to it.
DownloadKit::DownloadJob runningTrayJob(std::uint64_t declared, std::uint64_t received) {
  DownloadKit::DownloadJob job;
  job.id = "JOB-1";
  job.state = DownloadState::running;
  job.request.displayName = "Qwen3 4B";
  job.request.files = {{"http://127.0.0.1/a", "a.gguf", declared, std::nullopt, false}};
  job.receivedBytes = received;
  job.expectedBytes = declared;
  return job;
}

// Separators come out as "---", so an expected list also pins where the groups divide.
std::vector<std::string> trayActionTexts(QMenu& menu) {
  std::vector<std::string> texts;
  for (auto* action : menu.actions()) texts.push_back(action->isSeparator() ? "---" : action->text().toStdString());
  return texts;
}

// The whole text has to match, so a download's row is found only under the percentage it shows at
// that moment. Gives null when nothing matches.
QAction* trayActionNamed(QMenu& menu, const std::string& text) {
  for (auto* action : menu.actions())
    if (action->text().toStdString() == text) return action;
  return nullptr;
}

class SystemTrayTest : public ::testing::Test {
 protected:
  // The stores declared with initialisers below are built before this body runs, so they don't see
  // these variables; they take their path from the temporary folder directly.
  SystemTrayTest() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    // The test keeps its own share of the controller that the state gets, and later sets the
    // server's state through it.
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                            .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.tray-tests"}},
        settings, main);
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(home.path() / "orvane"));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .server = server,
        .modelsRoot = StorageKit::ModelsRoot(home.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
    });
    // Replaced before any test makes its tray, so whatever the tray posts through the state lands
    // in the recorder.
    state->notifications.poster = poster;
  }
  // The tray goes first because it was handed the state by reference. Events still queued then run
  // while the settings, the executor and the folder exist, as members are destroyed only after
  // this body.
  ~SystemTrayTest() override {
    tray.reset();
    state.reset();
    settle();
  }

  // The shell's two callbacks only count, so choosing Quit doesn't end the test run. Passing
  // `available` replaces the question whether the desktop has a tray; left out, an empty function
  // is handed on.
  void makeTray(std::function<bool()> available = nullptr) {
    tray = std::make_unique<OrvaneViews::SystemTray>(
        *state, state->flows().server, OrvaneViews::SystemTray::Shell{[this] { ++windowsOpened; }, [this] { ++quits; }},
        std::move(available));
  }
  // Runs for a fixed 50 ms rather than until the queue is empty, so events posted by other events
  // get their turn too.
  static void settle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // The order of these members matters: the settings file lies in `home` and `settings` reads
  // `defaults`, so each is built after what it needs and destroyed before it.
  TestSupport::TempDirectory home;
  sys::SettingsStore defaults{home.path() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<RecordingTrayPoster> poster = std::make_shared<RecordingTrayPoster>();
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::SystemTray> tray;
  int windowsOpened = 0;
  int quits = 0;
};

// A macro and not a function, because the skip and the assertion must return from the test body
// itself. A known reason skips the test; with no reason given, a missing tray is a failure.
#define NEEDS_A_TRAY()                                                                               \
  if (!TrayTest::trayUnavailableReason().empty()) GTEST_SKIP() << TrayTest::trayUnavailableReason(); \
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the stand-in watcher was not seen"

TEST_F(SystemTrayTest, ShownExactlyWhileSomethingKeepsTheProgramRunning) {
  NEEDS_A_TRAY();
  makeTray();
  EXPECT_FALSE(tray->isShown()) << "nothing running, nothing kept";
  // No events are run between a change and its check, so the tray has to follow the settings and
  // the state at once.
  settings.keepInMenuBar.set(true);
  EXPECT_TRUE(tray->isShown());
  settings.keepInMenuBar.set(false);
  EXPECT_FALSE(tray->isShown());

  state->downloads.downloadJobs.set({runningTrayJob(1000, 420)});
  EXPECT_TRUE(tray->isShown()) << "a running download";
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Orvane \u2014 42%");
  EXPECT_EQ(tray->label(), (OrvaneViews::TrayLabel{OrvaneViews::TrayLabel::Icon::downloads, 42}));
  EXPECT_FALSE(tray->icon().icon().isNull());
  // The live progress wins over the job's own 420 bytes, and the result isn't capped: 1500 of 1000
  // reads 150%.
  state->downloads.downloadProgress.set({{"JOB-1", {"JOB-1", 1500, 1000, 10.0, std::nullopt}}});
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Orvane \u2014 150%") << "received above the declared total";

  // The progress entry for the job is still set here; without its job it must not keep the icon
  // shown.
  state->downloads.downloadJobs.set({});
  EXPECT_FALSE(tray->isShown());
  server->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  EXPECT_TRUE(tray->isShown()) << "the server running";
  EXPECT_EQ(tray->label().icon, OrvaneViews::TrayLabel::Icon::server);
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Orvane");
  server->state.set(APIServerKit::APIServer::Stopped{});
  EXPECT_FALSE(tray->isShown());
  EXPECT_EQ(tray->label().icon, OrvaneViews::TrayLabel::Icon::idle);

  // The other reasons are all off again, so this setting alone has to show the icon.
  settings.hideDockIcon.set(true);
  EXPECT_TRUE(tray->isShown());
  QElapsedTimer timer;
  timer.start();
  // Registration reaches the watcher through the event loop, so it is waited for, up to five
  // seconds.
  while (TrayTest::registeredTrayItems() == 0 && timer.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_GT(TrayTest::registeredTrayItems(), 0) << "the icon registered with the desktop's watcher";
}

TEST_F(SystemTrayTest, TheMenuFollowsTheStateAndItsItemsAct) {
  NEEDS_A_TRAY();
  // Set before the tray is made, so the menu's first filling already has the shortcut's item.
  settings.quickAskHotKeyEnabled.set(true);
  makeTray();
  EXPECT_EQ(trayActionTexts(tray->menu()),
            (std::vector<std::string>{"Quick Ask (Alt+Space)", "Open Orvane", "Quit Orvane"}));
  server->state.set(APIServerKit::APIServer::Running{"0.0.0.0", 1234});
  EXPECT_EQ(
      trayActionTexts(tray->menu()),
      (std::vector<std::string>{"API Server", "Running on port 1234, on your network", "0 requests in the last minute",
                                "Today: no requests", "No models loaded", "Copy Base URL", "Stop Server", "---",
                                "Quick Ask (Alt+Space)", "Open Orvane", "Quit Orvane"}));
  EXPECT_FALSE(trayActionNamed(tray->menu(), "No models loaded")->isEnabled()) << "a line of text";

  QApplication::clipboard()->setText("before");
  trayActionNamed(tray->menu(), "Copy Base URL")->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "http://127.0.0.1:1234")
      << "the loopback address, whatever the server is bound to";

  // 1999 of 2000 is 99.95%, and the row below reads 99%: the percentage is cut, not rounded up to
  // 100.
  state->downloads.downloadJobs.set({runningTrayJob(2000, 1999)});
  trayActionNamed(tray->menu(), "Show Downloads")->trigger();
  EXPECT_EQ(state->chats.screen(), Orvane::SidebarItem::downloads());
  EXPECT_EQ(windowsOpened, 1);
  // The pointer is kept across the next change, which works only if the row's action is kept and
  // not rebuilt.
  auto* row = trayActionNamed(tray->menu(), "Qwen3 4B 99%");
  ASSERT_NE(row, nullptr);
  state->downloads.downloadJobs.set({runningTrayJob(2000, 1000)});
  EXPECT_EQ(row->text().toStdString(), "Qwen3 4B 50%") << "progress retitles the row in place";

  trayActionNamed(tray->menu(), "Open Orvane")->trigger();
  EXPECT_EQ(windowsOpened, 2);
  trayActionNamed(tray->menu(), "Quit Orvane")->trigger();
  EXPECT_EQ(quits, 1) << "the quit sequence";
}

TEST_F(SystemTrayTest, WithoutATrayOneNotificationSaysTheProgramKeepsRunning) {
  // The answer is fixed by the test, so it runs on desktops with or without a tray.
  makeTray([] { return false; });
  settings.keepInMenuBar.set(true);
  EXPECT_FALSE(tray->isShown()) << "no tray: nothing shown";
  tray->keptRunningWithoutWindows();
  tray->keptRunningWithoutWindows();
  ASSERT_EQ(poster->posted.size(), 1u) << "once only";
  EXPECT_EQ(poster->posted[0].identifier, OrvaneViews::SystemTray::noTrayIdentifier);
  EXPECT_EQ(poster->posted[0].body,
            "Orvane keeps running in the background while a download or the API server runs. Open Orvane to stop it.");

  // The old tray is gone before the new one exists, and the record is emptied, so a post found
  // below can only come from the new tray.
  tray.reset();
  poster->posted.clear();
  makeTray([] { return true; });
  tray->keptRunningWithoutWindows();
  EXPECT_TRUE(poster->posted.empty()) << "with a tray the icon is there to see";
}

}  // namespace

// Needs neither the fixture nor a tray, so it also runs where the tests above are skipped.
TEST(TrayIconImage, ThePercentageIsDrawnIntoTheDownloadIcon) {
  using OrvaneViews::TrayLabel;
  const QColor ink(Qt::black);
  // Size and ink are the same throughout, so pictures can differ only by symbol or number.
  const auto plain = OrvaneViews::trayIconImage({TrayLabel::Icon::downloads, std::nullopt}, 32, ink);
  const auto at42 = OrvaneViews::trayIconImage({TrayLabel::Icon::downloads, 42}, 32, ink);
  const auto at7 = OrvaneViews::trayIconImage({TrayLabel::Icon::downloads, 7}, 32, ink);
  ASSERT_FALSE(plain.isNull());
  EXPECT_EQ(at42.size(), QSize(32, 32));
  EXPECT_NE(at42, plain) << "the number is drawn over the symbol";
  EXPECT_NE(at42, at7) << "another number, another picture";
  EXPECT_NE(OrvaneViews::trayIconImage({TrayLabel::Icon::server, std::nullopt}, 32, ink), plain);
}
