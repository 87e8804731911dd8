// The program's delegate in one process with the root state of a real launch
// over a fresh home, composed as the program composes it: nothing the root
// state needs is missing once the first window is open; the road from "Open
// Model…" through a reply of the real helper on a tiny model to the chat
// shown again after a restart, quitting while a reply streams; the project
// folder dialog behind every way into code mode; the local server's raw
// completions; the quit rules, attaching once, and links.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <DownloadKit/DownloadJob.hpp>
#include <EngineKit/EngineManager.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/App/WindDown.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/launch/StartupWiring.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/Views/chat/ChatScreenModels.hpp>
#include <Orvane/Views/window/MenuCommandsModel.hpp>
#include <Orvane/Views/chat/MessageListModel.hpp>
#include <Orvane/Views/sidebar/SidebarModel.hpp>
#include <Orvane/Views/agent/AgentExplainerModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>

#include "RunningProgram.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ViewsTest::click;
using ViewsTest::RunningProgram;
using ViewsTest::runUntil;
using ViewsTest::windowModel;

using AppDelegateTest = ViewsTest::ProgramHome;

QQuickItem* item(QQuickWindow* window, const char* name) { return ViewsTest::visibleItem(window, name); }

// The rows the window's transcript shows.
OrvaneViews::MessageListModel* transcript(QQuickWindow* window) {
  auto* model = windowModel(window);
  return model ? model->chatScreen()->messages() : nullptr;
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

// The state letter of the process in /proc ("Z" for one that ended but was
// never waited for).
std::string processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? "gone" : line.substr(end + 2, 1);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Once the first main window is open, the root state has every service,
// hook, call and port it uses, and the program says so in its log.
TEST_F(AppDelegateTest, TheRootStateLacksNothingOnceTheFirstWindowIsOpen) {
  RunningProgram app(executable());
  ASSERT_NE(app.delegate->openMainWindow(), nullptr);
  EXPECT_EQ(Orvane::missingWiring(app.state()), std::vector<std::string>{});
  EXPECT_EQ(count(app.logText(), "app info: Start-up wiring complete"), 1) << app.logText();
  EXPECT_EQ(count(app.logText(), "Start-up wiring incomplete"), 0);
}

// The road a person takes: open a tiny model through "Open Model…", load it
// in the real helper, type a message and press Return; the reply grows in
// the transcript and is stored, and a second start shows the chat again.
// There, quitting while a reply streams stops it and ends the helper before
// the program may end.
TEST_F(AppDelegateTest, ATinyModelAnswersInTheWindowAndTheChatIsShownAfterARestart) {
  const fs::path folder = tinyModel();
  std::string reply;
  {
    RunningProgram app(executable());
    // Set-up is finished (its flow is not part of this road).
    app.skipSetup();
    app.greedyReplies(160);
    auto* window = app.delegate->openMainWindow();
    ASSERT_NE(window, nullptr);

    // Power mode's "Open Model…" in the model picker adds the folder to the
    // library; choosing it there asks for the load options, which the load
    // sheet confirms as it shows them.
    ASSERT_TRUE(ViewsTest::openAndLoad(app, window, folder));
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

  RunningProgram again(executable());
  auto* window = again.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runUntil([&] { return item(window, "messageList") != nullptr; }, 10s));
  auto* messages = transcript(window);
  ASSERT_EQ(messages->rowCount(), 2);
  EXPECT_EQ(messages->rows()[0].text, "hello");
  EXPECT_EQ(messages->rows()[1].text.toStdString(), reply);

  // The model of the last run comes back (or is opened again) for a reply
  // without a limit.
  again.greedyReplies(0);
  if (!again.state().loadedChatModel()) {
    ASSERT_TRUE(ViewsTest::openAndLoad(again, window, folder));
  }
  ASSERT_TRUE(runUntil([&] { return again.state().loadedChatModel().has_value(); }, 120s));
  const pid_t helper = again.state().loadedChatModel()->pid;
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(again.state().flows().chat.send("tell me everything"));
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

// The program ends without its quit sequence while the helper serves a
// model, in either order it can end in: the event loop first (what follows
// it in main, then the launch), or the launch with the helper still running.
// The helper ends with the launch, nothing keeps the engine manager once the
// jobs left on the main executor have run, and nothing runs on after the
// main executor is gone (a poll's timer firing into it aborted the program).
// Repeated, since the faults this catches depend on timing.
TEST_F(AppDelegateTest, AProgramWithALoadedModelEndsSoundlyWithoutItsQuitSequence) {
  const fs::path folder = tinyModel();
  for (const bool loopEndedFirst : {true, false, true, false, true, false}) {
    SCOPED_TRACE(loopEndedFirst ? "the event loop ended first" : "the launch went with the helper running");
    RunningProgram app(executable());
    app.skipSetup();
    auto* window = app.delegate->openMainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ViewsTest::openAndLoad(app, window, folder));
    const pid_t helper = app.state().loadedChatModel()->pid;
    ASSERT_GT(helper, 0);
    const std::weak_ptr<EngineKit::EngineManager> engine = app.state().engine();
    app.delegate.reset();
    if (loopEndedFirst) OrvaneApp::windDown(*app.launch);
    app.launch.reset();
    EXPECT_TRUE(processGone(helper)) << "helper " << helper << " outlived the launch: " << processState(helper);
    EXPECT_TRUE(runUntil([&] { return engine.expired(); }, 10s)) << "the engine manager outlived the launch";
  }
}

// The folder dialog the program shows over the window, once it shows.
QObject* folderDialog(QQuickWindow* window) {
  QObject* dialog = nullptr;
  runUntil([&] { return (dialog = window->findChild<QObject*>("folderDialog")) != nullptr; }, 5s);
  return dialog;
}

// Every way into code mode without a project asks for a project folder in
// the desktop's folder dialog: the code empty state's "Add Project…", the
// sidebar's add menu, "New Session" and the Code Mode sheet's "Choose a
// Project Folder…". A cancel adds nothing; the folder chosen last becomes
// a project, and a coding session starts in it.
TEST_F(AppDelegateTest, EveryWayIntoCodeModeAsksForAProjectFolder) {
  const fs::path project = home() / "orchard";
  fs::create_directories(project);
  RunningProgram app(executable());
  app.skipSetup();
  auto& state = app.state();
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  auto* model = windowModel(window);
  // The Code Mode sheet comes last; before, it was seen.
  state.settings().agentExplainerSeen.set(true);
  model->setWorkMode("code");
  auto* sidebar = qobject_cast<OrvaneViews::SidebarModel*>(model->sidebar());
  auto* menus = qobject_cast<OrvaneViews::MenuCommandsModel*>(model->menus());
  ASSERT_TRUE(sidebar && menus);

  struct Way {
    const char* name;
    std::function<void()> take;
  };
  const Way ways[] = {
      {"the code empty state's Add Project", [&] { click(window, item(window, "addProjectButton")); }},
      {"the sidebar's add menu", [&] { sidebar->perform("addProject"); }},
      {"New Session", [&] { menus->newCodingSession(); }},
      {"the Code Mode sheet",
       [&] {
         state.settings().agentExplainerSeen.set(false);
         menus->newCodingSession();
         ASSERT_TRUE(state.agents.showAgentExplainer());
         EXPECT_EQ(model->chatScreen()->agentViews()->explainer()->face()["primaryTitle"], "Choose a Project Folder…");
         model->chatScreen()->agentViews()->explainer()->goOn();
       }},
  };
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].name);
    ways[i].take();
    QObject* dialog = folderDialog(window);
    ASSERT_NE(dialog, nullptr) << "no folder dialog";
    EXPECT_EQ(dialog->property("title").toString(), "Add a Project Folder");
    EXPECT_EQ(dialog->property("acceptLabel").toString(), "Add Project");
    EXPECT_EQ(dialog->property("currentFolder").toUrl().toLocalFile().toStdString(), home().string())
        << "it opens in the home folder";
    const bool last = i + 1 == std::size(ways);
    if (!last) {
      QMetaObject::invokeMethod(dialog, "reject");
      ASSERT_TRUE(runUntil([&] { return window->findChild<QObject*>("folderDialog") == nullptr; }, 5s));
      EXPECT_TRUE(state.chats.projects().empty()) << "a cancel adds nothing";
      continue;
    }
    ASSERT_TRUE(ViewsTest::chooseInDialog(window, project));
  }
  ASSERT_TRUE(runUntil([&] { return state.activeAgent() != nullptr; }, 20s)) << "no coding session started";
  ASSERT_EQ(state.chats.projects().size(), 1u);
  EXPECT_EQ(fs::path(state.chats.projects().front().rootPath), fs::canonical(project));
  EXPECT_EQ(state.chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(state.activeAgent()->root.path(), fs::canonical(project).string());
}

// A coding session open when the program quits comes back at the next
// launch, and ends with the program again: its controller's events run out
// before the program ends, so nothing of it is left waiting (and leaked).
TEST_F(AppDelegateTest, ACodingSessionRestoredAtLaunchEndsWithTheProgram) {
  const fs::path project = home() / "orchard";
  fs::create_directories(project);
  std::optional<OrvaneCore::UUID> session;
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "restored at launch" : "started");
    std::optional<conc::TaskHandle<void>> consumer;
    {
      RunningProgram app(executable());
      app.skipSetup();
      app.state().settings().agentExplainerSeen.set(true);
      auto& state = app.state();
      auto* window = app.delegate->openMainWindow();
      ASSERT_NE(window, nullptr);
      if (!restored) {
        windowModel(window)->setWorkMode("code");
        click(window, item(window, "addProjectButton"));
        ASSERT_TRUE(ViewsTest::chooseInDialog(window, project));
      }
      ASSERT_TRUE(runUntil([&] { return state.activeAgent() != nullptr; }, 20s));
      if (restored) {
        EXPECT_EQ(state.activeAgent()->threadID, session) << "the session of the last run";
      }
      session = state.activeAgent()->threadID;
      ASSERT_TRUE(state.activeAgent()->consumer().has_value());
      consumer = *state.activeAgent()->consumer();
      app.delegate->requestQuit();
      ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 60s));
    }
    EXPECT_TRUE(consumer->isDone()) << "the session's controller still waits for events";
  }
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
    RunningProgram app(executable());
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
        run(state.flows().downloads.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::running)));
        break;
      case Reason::server:
        state.settings().apiServerPort.set(freePort());
        run(state.flows().server.start());
        break;
      case Reason::keepInMenuBar: state.settings().keepInMenuBar.set(true); break;
      case Reason::hideDockIcon: state.settings().hideDockIcon.set(true); break;
    }
    EXPECT_EQ(state.flows().server.keepsRunningWithoutWindows(), c.reason != Reason::none);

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
      run(state.flows().server.stop());
    } else {
      if (c.reason != Reason::download) {
        run(state.flows().downloads.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::running)));
      }
      run(state.flows().downloads.handleDownloadEvent(downloadChanged(DownloadKit::DownloadState::done)));
    }
    runUntil([&] { return app.terminations > 0; }, 2s);
    EXPECT_EQ(app.terminations, c.quitsWhenBackgroundEnds ? 1 : 0);
  }
}

// Quitting before any main window was shown ends at once, without the quit
// sequence.
TEST_F(AppDelegateTest, QuittingBeforeAnyWindowEndsAtOnce) {
  RunningProgram app(executable());
  app.delegate->requestQuit();
  EXPECT_EQ(app.terminations, 1);
  EXPECT_FALSE(app.delegate->isAttached());
  EXPECT_EQ(app.state().desktop, nullptr);
}

// The first main window attaches the delegate: one desktop integration and
// the appearance applied once; a second window changes neither.
TEST_F(AppDelegateTest, OnlyTheFirstMainWindowAttaches) {
  RunningProgram app(executable());
  auto& appearance = Orvane::AppearanceModel::shared();
  const auto storedSize = app.state().settings().textSize();
  appearance.setTextSize(storedSize.larger());
  ASSERT_NE(app.delegate->openMainWindow(), nullptr);
  EXPECT_TRUE(app.delegate->isAttached());
  EXPECT_EQ(appearance.textSize(), storedSize) << "attaching applies the stored appearance";
  const auto desktop = app.state().desktop;
  ASSERT_NE(desktop, nullptr);

  appearance.setTextSize(storedSize.larger());
  ASSERT_NE(app.delegate->openMainWindow(), nullptr);
  EXPECT_EQ(app.delegate->visibleMainWindows(), 2);
  EXPECT_EQ(app.state().desktop, desktop) << "no second desktop integration";
  EXPECT_EQ(appearance.textSize(), storedSize.larger()) << "not applied a second time";
  appearance.setTextSize(storedSize);
}

// A later start's link goes to one open main window and is followed once; a
// start without a link opens no window while one is open and opens one when
// none is.
TEST_F(AppDelegateTest, ALaterStartsLinkIsFollowedOnceByOneWindow) {
  RunningProgram app(executable());
  auto& state = app.state();
  state.settings().onboardingStep.set(std::string("done"));
  state.settings().keepInMenuBar.set(true);
  auto* first = app.delegate->openMainWindow();
  auto* second = app.delegate->openMainWindow();
  ASSERT_TRUE(first && second);

  app.delegate->handleArguments({"--flag", "orvane://settings/appearance"});
  const auto followed = [&] { return count(app.logText(), "deeplink info: link kind="); };
  EXPECT_EQ(followed(), 1);
  EXPECT_EQ(state.links.settingsTab(), OrvaneCore::SettingsSection::appearance);
  EXPECT_EQ(app.delegate->visibleMainWindows(), 2) << "no third window";

  app.delegate->handleArguments({"orvane://nowhere"});
  EXPECT_EQ(followed(), 1) << "a malformed link is ignored";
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
  EXPECT_EQ(followed(), 2);
}

// The local server of the application relays raw completions to the
// helper, which serves them: what the helper's probe says it can do reaches
// the engine manager of the launch.
TEST_F(AppDelegateTest, TheLocalServerRelaysRawCompletionsToTheHelper) {
  RunningProgram app(executable());
  app.skipSetup();
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ViewsTest::openAndLoad(app, window, tinyModel()));
  auto& state = app.state();
  const int port = freePort();
  state.settings().apiServerPort.set(port);
  auto starting = conc::spawn(app.main, state.flows().server.start());
  ASSERT_TRUE(runUntil([&] { return starting.isDone(); }, 30s));
  ASSERT_TRUE(state.server()->isRunning());

  const std::string model = state.loadedChatModel()->request.modelID.rawValue();
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/completions";
  request.headers.set("Content-Type", "application/json");
  request.body = R"({"model": ")" + model + R"(", "prompt": "Once upon a time", "max_tokens": 8, "temperature": 0})";
  request.timeout = 120s;
  // The server answers from its own threads while this one runs the loop.
  auto answer = std::async(std::launch::async, [&] { return http::Client().send(request); });
  ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 150s));
  const auto response = answer.get();
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_NE(response.body.find("\"text\""), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("raw completions"), std::string::npos) << response.body;

  auto stopping = conc::spawn(app.main, state.flows().server.stop());
  EXPECT_TRUE(runUntil([&] { return stopping.isDone(); }, 30s));
}

}  // namespace
