/*
 * Checks the status strip at three levels: the sentences it shows, its view model over a real root
 * state together with the recovery actions for errors, and its QML in a window. Tests write the
 * state directly, as if a load, download, server or agent had reported it, and read the strip's
 * answers back. StatusStripTest builds the server controller, the state and the strip in that
 * order; StatusStripViewTest derives from it and binds a QML window to the same strip. Model tests
 * read straight after a write, while view tests call settle() first so that bindings and layout
 * catch up.
 */
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/StatusStripModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <CatalogKit/HFClient.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using namespace std::chrono_literals;
using DownloadKit::DownloadState;
using Orvane::StatusItem;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::UserFacingError;
using OrvaneViews::StatusStripModel;
namespace StatusTexts = OrvaneViews::StatusTexts;

// Fills only the id and a path derived from it; the other fields keep their defaults.
EngineKit::LoadedModel loadedModel(const std::string& id) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  return model;
}

// Without an expected size the job's line has no percentage, which is why the size is optional and
// not 0.
DownloadKit::DownloadJob job(std::string id, DownloadState state, std::string name,
                             std::optional<std::uint64_t> expected = std::nullopt, std::uint64_t received = 0) {
  DownloadKit::DownloadJob job;
  job.id = std::move(id);
  job.state = state;
  job.request.displayName = std::move(name);
  job.expectedBytes = expected;
  job.receivedBytes = received;
  return job;
}

// The parse result is dereferenced unchecked, so the text must be a valid version such as b4500 or
// 0.21.1.
EngineVersion version(const std::string& text) { return *EngineVersion::parse(text); }

// A root state with a local server controller (never started: the test
// writes its state) and the strip's model over it.
class StatusStripTest : public ViewsTest::FreshHome {
 protected:
  // The server comes first because the state takes it as an argument, and the strip last because
  // it is built over the finished state and its flows.
  StatusStripTest() {
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                            .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.status-tests"}},
        settings, main);
    state = makeRootState(defaults, settings, main, clock, server);
    strip = std::make_unique<StatusStripModel>(*state, OrvaneViews::recoveryFlows(state->flows()));
  }
  // The strip is released while its state is alive, then each agent made by runningAgent() is shut
  // down, and last the executor works off what is still queued.
  ~StatusStripTest() override {
    strip.reset();
    for (const auto& agent : agents) agent->shutDown();
    main.runUntilIdle();
  }

  // Goes through the same status slot that loads and rollback offers use, so an error set here
  // also lands in the recent errors list.
  void showError(UserFacingError error) { state->status.status.set(StatusItem::error(std::move(error))); }
  std::vector<std::string> lines() const { return StatusTexts::activityLines(*state); }

  // The agent is kept twice: in the state's map under its threadID, where the strip finds it, and
  // in agents, so that the destructor can shut it down.
  std::shared_ptr<Orvane::AgentController> runningAgent(const std::string& folder) {
    auto agent = makeAgent(main, folder);
    agents.push_back(agent);
    state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
    // Set by hand: the agent counts as running although no session was started.
    agent->isRunning.set(true);
    return agent;
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<StatusStripModel> strip;
  std::vector<std::shared_ptr<Orvane::AgentController>> agents;
};

TEST(StatusTexts, LoadingAndRollBackSentences) {
  using EngineKit::LoadPhase;
  // Elapsed time is cut to whole seconds, not rounded: 900 ms gives 0 s and 61,999 ms gives 61 s.
  // The estimate is added only in the loading phase, so the ready case carries 12 without showing
  // it.
  const struct {
    LoadPhase phase;
    std::optional<std::int64_t> estimate;
    std::string text;
  } cases[] = {
      {LoadPhase::starting(), std::nullopt, "Starting engine for Qwen\u2026"},
      {LoadPhase::ready(), 12, "Qwen is ready"},
      {LoadPhase::loading(900ms), std::nullopt, "Loading Qwen\u2026 0 s"},
      {LoadPhase::loading(900ms), 12, "Loading Qwen\u2026 0 s (usually about 12 s)"},
      {LoadPhase::loading(61'999ms), 1234, "Loading Qwen\u2026 61 s (usually about 1234 s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusTexts::loadingText("Qwen", c.phase, c.estimate), c.text);
  EXPECT_EQ(StatusTexts::rollbackText(EngineID::llamaCpp, "b4500"),
            "Models keep failing to load since the llama.cpp engine was updated to b4500.");
  EXPECT_EQ(StatusTexts::rollbackText(EngineID::mlx, "0.21.1"),
            "Models keep failing to load since the MLX engine was updated to 0.21.1.");
}

TEST_F(StatusStripTest, NetworkActivityLines) {
  using Orvane::NetworkActivity;
  EXPECT_TRUE(lines().empty());
  // Kinds sorted by their text; an engine install stands in for the check.
  state->downloads.networkActivity.set(
      {{NetworkActivity::huggingFace, 1}, {NetworkActivity::engines, 1}, {NetworkActivity::catalogue, 2}});
  // A kind gives one line however high its count is: the catalogue's 2 yields a single sentence
  // like the others' 1.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Checking for engine updates\u2026", "Checking for new models\u2026",
                                               "Talking to Hugging Face\u2026"}));
  // 5000 out of 1000 is capped at 100%, and a total of 0 gives 0% instead of a division by zero.
  // While these installs are listed, the line about checking for engine updates is left out,
  // though that activity is still set.
  state->models.engineInstallProgress.set({
      {EngineID::mlx, {EngineID::mlx, version("0.21.1"), 900, 0}},
      {EngineID::llamaCpp, {EngineID::llamaCpp, version("b4500"), 5000, 1000}},
  });
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Checking for new models\u2026", "Talking to Hugging Face\u2026",
                                      "Updating llama.cpp engine to b4500 100%", "Updating MLX engine to 0.21.1 0%"}));
  state->downloads.networkActivity.set({});
  state->models.engineInstallProgress.set({});

  // Downloads: no size and no speed; the job's size when the live progress
  // has none; the live size and speed; paused ones give nothing.
  state->downloads.downloadJobs.set({
      job("a", DownloadState::running, "Tiny"),
      job("b", DownloadState::running, "Mistral 7B", 1000, 250),
      job("c", DownloadState::running, "Qwen", 1000, 10),
      job("d", DownloadState::paused, "Paused one", 1000, 10),
  });
  // Live progress is matched to a job by id. For b it has no size, so both numbers come from the
  // job: 250 of 1000 is 25%, not 600 of 1000. For c the live 420 of 1000 wins over the job's 10 of
  // 1000 and gives 42%, and 18,000,000 bytes a second reads as 18 MB/s.
  state->downloads.downloadProgress.set({
      {"b", {"b", 600, std::nullopt, std::nullopt, std::nullopt}},
      {"c", {"c", 420, 1000, 18'000'000.0, std::nullopt}},
  });
  EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading Tiny", "Downloading Mistral 7B 25%",
                                               "Downloading Qwen 42% at 18 MB/s"}));

  state->downloads.downloadProgress.set({});
  state->downloads.downloadJobs.set({job("d", DownloadState::paused, "Paused one")});
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(strip->networkText(), "");
  EXPECT_TRUE(strip->isEmpty()) << "paused downloads alone hide the strip";

  // Queued jobs are summed up as a number and not listed by name, so two of them read "2 waiting".
  state->downloads.downloadJobs.set({job("e", DownloadState::queued, "One"), job("f", DownloadState::queued, "Two")});
  EXPECT_EQ(strip->networkText(), "2 waiting");
  EXPECT_TRUE(strip->showsShowDownloads());
  strip->openDownloads();
  EXPECT_FALSE(strip->showsShowDownloads()) << "the downloads screen is shown already";
}

TEST_F(StatusStripTest, StatusLineAndItsDismissalRule) {
  EXPECT_TRUE(strip->isEmpty());
  state->status.status.set(StatusItem::loading("Qwen", EngineKit::LoadPhase::loading(300ms)));
  EXPECT_EQ(strip->statusKind(), "loading");
  EXPECT_EQ(strip->statusText(), "Loading Qwen\u2026 0 s");
  // The estimate is kept apart from the status item, and the strip joins the two when the text is
  // read, so no new status is needed.
  state->models.loadEstimateSeconds.set(9);
  EXPECT_EQ(strip->statusText(), "Loading Qwen\u2026 0 s (usually about 9 s)");
  // The last two calls belong to an error and to a rollback offer; made during a load, they must
  // change nothing as well.
  strip->dismissStatus();
  strip->copyDetails();
  strip->rollBack();
  EXPECT_EQ(strip->statusKind(), "loading") << "a load under way survives every dismissal";

  // Loads, errors and offers share one status slot, so the error simply replaces the load.
  showError(UserFacingError(UserFacingError::Case::engineCrashed));
  EXPECT_EQ(strip->statusKind(), "error");
  EXPECT_EQ(strip->statusText().toStdString(), UserFacingError(UserFacingError::Case::engineCrashed).message());
  EXPECT_EQ(strip->recoveryTitle(), "Reload Model");
  strip->dismissStatus();
  EXPECT_EQ(strip->statusKind(), "");

  state->status.status.set(StatusItem::rollbackOffer(EngineID::mlx, version("0.21.1")));
  EXPECT_EQ(strip->statusKind(), "rollback");
  EXPECT_EQ(strip->statusText(), "Models keep failing to load since the MLX engine was updated to 0.21.1.");
  strip->rollBack();
  // Checked before the executor runs, so the removal cannot depend on queued work.
  EXPECT_FALSE(state->status.status().has_value()) << "Roll Back removes the offer at once";
  // The one entry is the engineCrashed error from above: dismissing it cleared the status but not
  // the list, and the loading item left no entry.
  EXPECT_TRUE(state->status.recentErrors().size() == 1) << "only the error was recorded, not the offer";
}

TEST_F(StatusStripTest, ToastUndoRunsBeforeTheToastGoesAndNotesStay) {
  std::vector<std::string> events;
  // The callback looks at the state at the moment it runs, so an undo that came after the toast
  // was removed would record "undo late".
  state->showToast("Chat deleted", [&] { events.push_back(state->status.toast() ? "undo with toast" : "undo late"); });
  EXPECT_TRUE(strip->hasToast());
  EXPECT_TRUE(strip->toastHasUndo());
  strip->undoToast();
  EXPECT_EQ(events, std::vector<std::string>{"undo with toast"});
  EXPECT_FALSE(strip->hasToast());
  // A toast shown without a callback has nothing to undo, so only dismissing it is left.
  state->showToast("Saved");
  EXPECT_FALSE(strip->toastHasUndo());
  strip->dismissToast();
  EXPECT_FALSE(strip->hasToast());

  state->models.memoryNotice.set("Memory is low");
  EXPECT_EQ(strip->memoryNotice(), "Memory is low");
  strip->dismissMemoryNotice();
  // An empty string stands for no notice.
  EXPECT_EQ(strip->memoryNotice(), "");
}

TEST_F(StatusStripTest, RecentErrorsAreRecordedOnceNewestFirstAndCleared) {
  const auto a = UserFacingError::downloadFailed("A");
  showError(a);
  showError(a);
  ASSERT_EQ(strip->recentErrors().size(), 1) << "the same error twice in a row is recorded once";
  // The load in between breaks the run of equal errors, so the list may hold the same message
  // twice.
  state->status.status.set(StatusItem::loading("Qwen", EngineKit::LoadPhase::starting()));
  showError(a);
  EXPECT_EQ(strip->recentErrors().size(), 2) << "A, a load, then A again records A twice";
  // Eleven different errors on top of the two entries make 13, and the list keeps the newest ten:
  // error 10 down to error 1. Error 0 and both entries of A drop out.
  for (int i = 0; i < 11; ++i) showError(UserFacingError::downloadFailed("error " + std::to_string(i)));
  const auto recent = strip->recentErrors();
  ASSERT_EQ(recent.size(), 10);
  EXPECT_EQ(recent.front().toMap()["message"].toString().toStdString(),
            UserFacingError::downloadFailed("error 10").message());
  EXPECT_EQ(recent.back().toMap()["message"].toString().toStdString(),
            UserFacingError::downloadFailed("error 1").message());
  strip->clearRecentErrors();
  EXPECT_TRUE(strip->recentErrors().isEmpty());
}

TEST_F(StatusStripTest, LoadedModelsStripFollowsTheServer) {
  state->models.loadedModels.set({loadedModel("one")});
  EXPECT_TRUE(strip->loadedModels().isEmpty()) << "one model without the server hides the strip";
  // The state is written by hand with an address and a port. A running server is enough to show
  // the strip for a single model, and its text carries only the port.
  server->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  ASSERT_EQ(strip->loadedModels().size(), 1);
  EXPECT_EQ(strip->serverText(), "API on :1234");

  server->state.set(APIServerKit::APIServer::Stopped{});
  // The server is stopped again, so it is the second model that makes the strip appear this time.
  state->models.loadedModels.set({loadedModel("one"), loadedModel("two")});
  state->models.chatModelID.set(OrvaneCore::OrvaneModelID("two"));
  // The chips keep the order of loadedModels, so index 1 is "two", the model set for chat.
  const auto chips = strip->loadedModels();
  ASSERT_EQ(chips.size(), 2);
  EXPECT_EQ(strip->serverText(), "");
  EXPECT_FALSE(chips[0].toMap()["isChat"].toBool());
  EXPECT_TRUE(chips[1].toMap()["isChat"].toBool()) << "the chat model's chip lies on the background colour";
}

TEST_F(StatusStripTest, AgentActivityStrip) {
  auto agent = runningAgent("garden-planner");
  // This is a copy taken now; the threadID in it is still used below, after the session's text has
  // changed.
  auto sessions = strip->agentSessions();
  ASSERT_EQ(sessions.size(), 1);
  EXPECT_EQ(sessions[0].toMap()["text"], "Agent working in garden-planner");
  EXPECT_FALSE(strip->showsStopCommand());
  // Waiting takes precedence in the text: isRunning is still true, yet the line no longer says
  // that the agent is working.
  agent->pending.set(AgentKit::PendingAction{"call", AgentKit::PendingAction::Command{"make", "."}, {}, {}, "run"});
  EXPECT_EQ(strip->agentSessions()[0].toMap()["text"], "Waiting for you in garden-planner");
  // This call has no outcome and its id is "1", while the pending action belongs to "call". It
  // therefore counts as a running command although the agent waits for an answer to something
  // else.
  agent->calls.set(
      {{"1",
        {AgentKit::ToolInvocation(AgentKit::ToolInvocation::RunCommand{"make", std::nullopt, std::nullopt}),
         std::nullopt,
         std::nullopt,
         "",
         {},
         std::nullopt}}});
  EXPECT_TRUE(strip->showsStopCommand()) << "a running shell command offers Stop Command";
  strip->openSession(sessions[0].toMap()["threadID"].toString());
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);
  // The pending action and the unfinished call are still set, so isRunning alone decides whether
  // the session is listed.
  agent->isRunning.set(false);
  EXPECT_TRUE(strip->agentSessions().isEmpty());
}

// The recovery of each case, against the root state.
TEST_F(StatusStripTest, RecoveryActions) {
  using R = UserFacingError::Recovery;
  // The two functions that open windows are replaced by counters, so the test can tell which
  // recovery opens which window and which open none.
  int helpOpened = 0, settingsOpened = 0;
  state->openHelpWindow = [&] { ++helpOpened; };
  state->openSettingsWindow = [&] { ++settingsOpened; };
  const auto crashed = UserFacingError(UserFacingError::Case::engineCrashed);
  const auto flows = OrvaneViews::recoveryFlows(state->flows());

  // retry with a failed download recorded: resumes it, no screen change.
  state->downloads.downloadJobs.set({job("J", DownloadState::failed, "Qwen")});
  // The first retry uses this id up, so the same call made again below takes another branch.
  state->downloads.lastFailedDownloadID.set("J");
  showError(UserFacingError::downloadFailed("gone"));
  OrvaneViews::performRecovery(R::retry, UserFacingError::downloadFailed("gone"), *state, flows);
  EXPECT_FALSE(state->status.status().has_value());
  EXPECT_FALSE(state->chats.screen().has_value());
  EXPECT_FALSE(state->downloads.lastFailedDownloadID().has_value());
  // Without a recorded failure but a failed job: the downloads screen.
  OrvaneViews::performRecovery(R::retry, UserFacingError::downloadFailed("gone"), *state, flows);
  // An ASSERT, because the next line dereferences the screen.
  ASSERT_TRUE(state->chats.screen().has_value());
  EXPECT_EQ(state->chats.screen()->kind, Orvane::SidebarItem::Kind::downloads);
  // With neither: a catalogue refresh, the screen left alone.
  state->chats.screen.set(std::nullopt);
  // With no recorded failure and no failed job left, retry falls through to its third choice.
  state->downloads.downloadJobs.set({});
  OrvaneViews::performRecovery(R::retry, UserFacingError(UserFacingError::Case::offline), *state, flows);
  // Runs the refresh's queued work first, so that a late change of screen would be seen by the
  // check.
  main.runUntilIdle();
  EXPECT_FALSE(state->chats.screen().has_value());

  // reloadModel with nothing to reload keeps the error.
  showError(crashed);
  // The state has no model loaded or chosen for chat, so there is nothing to act on; clearing the
  // error would make the failed reload look like a success.
  OrvaneViews::performRecovery(R::reloadModel, crashed, *state, flows);
  EXPECT_TRUE(state->status.status() == StatusItem::error(crashed));

  // A load under way is left in place by every action.
  const auto loading = StatusItem::loading("Qwen", EngineKit::LoadPhase::starting());
  state->status.status.set(loading);
  OrvaneViews::performRecovery(R::pickSmallerModel, UserFacingError(UserFacingError::Case::modelNeedsMoreMemory),
                               *state, flows);
  // Only the clearing of the status is held back during a load; the rest of the action still
  // happens, as the change to the models screen shows.
  EXPECT_TRUE(state->status.status() == loading);
  EXPECT_EQ(state->chats.screen()->kind, Orvane::SidebarItem::Kind::models);

  // openSystemSettings only clears.
  showError(crashed);
  OrvaneViews::performRecovery(R::openSystemSettings, crashed, *state, flows);
  EXPECT_FALSE(state->status.status().has_value());
  // Covers every recovery run so far, not just the last one: none of them may open a window.
  EXPECT_EQ(helpOpened + settingsOpened, 0);

  showError(crashed);
  OrvaneViews::performRecovery(R::openHelp, crashed, *state, flows);
  // Opening help or settings has two parts: the target is written to links, here the topic and
  // below the engines tab, and then the window is opened.
  EXPECT_EQ(state->links.helpTopicID(), "trouble");
  EXPECT_EQ(helpOpened, 1);
  OrvaneViews::performRecovery(R::openEngineSettings, crashed, *state, flows);
  EXPECT_EQ(state->links.settingsTab(), OrvaneCore::SettingsSection::engines);
  EXPECT_EQ(settingsOpened, 1);

  // The hub page only for a valid repository name.
  EXPECT_EQ(OrvaneViews::huggingFacePage(*state, "org/model"), CatalogKit::HFClient::defaultBaseURL() + "/org/model");
  // Text that is not of the form org/model gives an empty string, so no address is built from it.
  EXPECT_EQ(OrvaneViews::huggingFacePage(*state, "../../etc"), "");

  // Copied details end with the case name in parentheses.
  OrvaneViews::copyErrorDetails(crashed);
  const auto copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(copied.starts_with(crashed.message()));
  EXPECT_TRUE(copied.ends_with("\n(engineCrashed)")) << copied;
}

// The strip's QML offscreen: no room when idle, the bars in order, the note
// cut at three lines, and the recent errors popover.
class StatusStripViewTest : public StatusStripTest {
 protected:
  // The base constructor has already made the strip, so it can be set as a context property before
  // the QML is created and stripModel resolves at once. The context holds a plain pointer, so the
  // strip must outlive the window.
  StatusStripViewTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    engine.rootContext()->setContextProperty("stripModel", strip.get());
    QQmlComponent component(&engine);
    // The QML is given inline; the URL serves as its base address and names the source in error
    // messages.
    component.setData(
        "import QtQuick\nimport Orvane.Views\n"
        "Window { width: 700; height: 500; visible: true\n"
        "  StatusStrip { objectName: 'strip'; anchors.bottom: parent.bottom; width: parent.width;"
        " strip: stripModel } }",
        QUrl("qrc:/test/StatusStripHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    // An EXPECT, since a fatal assertion cannot be used in a constructor. Each view test therefore
    // asserts the window itself before using it.
    EXPECT_TRUE(window) << component.errorString().toStdString();
  }
  // A derived destructor runs before the base one, so the window is gone before the base releases
  // the strip that the bindings read.
  ~StatusStripViewTest() override { window.reset(); }

  // Searches along QObject parents and gives null when nothing matches; the window itself must
  // exist.
  QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(name); }
  // A delegate's item, found through the item tree (delegates have no
  // object parent).
  static QQuickItem* inTree(QQuickItem* root, const char* name) {
    // Accepting null lets a caller pass on the result of a lookup that found nothing.
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems())
      if (auto* found = inTree(child, name)) return found;
    return nullptr;
  }
  // isVisible() reports effective visibility, so an item inside a hidden bar counts as not shown,
  // and so does one that does not exist.
  bool shown(const char* name) const {
    auto* found = item(name);
    return found && found->isVisible();
  }
  void settle() {
    // The condition is never true, so events are processed until the limit of 100 is reached.
    processEventsUntil([] { return false; }, 100);
  }

  // Declared before the window, so it is destroyed after it.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(StatusStripViewTest, BarsStackInOrderAndTakeNoRoomWhenIdle) {
  ASSERT_TRUE(window);
  settle();
  EXPECT_FALSE(shown("strip"));
  showError(UserFacingError::downloadFailed("gone"));
  state->models.memoryNotice.set("Memory is low");
  // The note of onboarding's larger model, paused, with a name long enough
  // for many lines.
  auto upgrade = job("U", DownloadState::paused, "");
  std::string longName;
  // 80 copies of 17 characters make 1360 characters, far more than three lines of a 700-wide
  // window can hold.
  for (int i = 0; i < 80; ++i) longName += "Qwen3 Coder Next ";
  upgrade.request.displayName = longName;
  // This id has to equal the onboarding variant set on the next line; the match is what marks the
  // paused job as the larger model that the note is about.
  upgrade.localModelID = "big";
  settings.onboardingUpgradeVariantID.set("big");
  state->downloads.downloadJobs.set({upgrade});
  state->showToast("Saved");
  state->models.loadedModels.set({loadedModel("one"), loadedModel("two")});
  settle();
  EXPECT_TRUE(shown("strip"));
  std::vector<double> tops;
  // The names are listed from top to bottom. Positions are mapped to scene coordinates so that
  // items with different parents can be compared; y grows downwards, so sorted tops mean this
  // order on screen.
  for (const char* name : {"statusLine", "memoryNotice", "backgroundDownloadNote", "toast", "loadedModelsStrip"}) {
    ASSERT_TRUE(shown(name)) << name;
    tops.push_back(item(name)->mapToScene({0, 0}).y());
  }
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
  EXPECT_TRUE(shown("dismissStatusButton"));
  EXPECT_TRUE(shown("recentErrorsButton"));
  auto* note = item("downloadNoteText");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->property("lineCount").toInt(), 3) << "the note is cut at the third line";
  EXPECT_TRUE(note->property("truncated").toBool());
  // Emits the button's clicked signal by name, which runs its handler without a mouse event or a
  // position.
  QMetaObject::invokeMethod(item("openDownloadsButton"), "clicked");
  settle();
  EXPECT_EQ(state->chats.screen()->kind, Orvane::SidebarItem::Kind::downloads);
  EXPECT_TRUE(shown("backgroundDownloadNote")) << "Open Downloads keeps the note";

  // The load replaces the error in the status slot, and the close button has to disappear with it.
  state->status.status.set(StatusItem::loading("Qwen", EngineKit::LoadPhase::starting()));
  settle();
  EXPECT_FALSE(shown("dismissStatusButton")) << "a loading item has no close button";
}

// A command that waits for approval has not started: the agent strip says the
// session waits and offers nothing to stop until the command runs.
TEST_F(StatusStripViewTest, StopCommandAppearsOnlyOnceTheApprovedCommandRuns) {
  ASSERT_TRUE(window);
  auto agent = runningAgent("garden-planner");
  // The call and the pending action below share the id call_1, which tells the strip that this
  // command still waits. Both are set before settle(), so the moment between the two writes is not
  // what gets checked.
  agent->calls.set(
      {{"call_1",
        {AgentKit::ToolInvocation(AgentKit::ToolInvocation::RunCommand{"make", std::nullopt, std::nullopt}),
         std::nullopt,
         std::nullopt,
         "",
         {},
         std::nullopt}}});
  agent->pending.set(AgentKit::PendingAction{"call_1", AgentKit::PendingAction::Command{"make", "."}, {}, {}, "run"});
  settle();
  ASSERT_TRUE(shown("agentActivityStrip"));
  EXPECT_FALSE(shown("stopCommandButton")) << "nothing runs while the command waits for approval";

  agent->pending.set(std::nullopt);  // approved: the command starts
  settle();
  ASSERT_TRUE(shown("stopCommandButton"));
  QMetaObject::invokeMethod(item("stopCommandButton"), "clicked");  // reaches the session without a fault
  settle();

  // This is a copy: the outcome is set in it and the whole map is written back, since changing the
  // copy alone would not reach the strip. The agent is still marked as running, so the button goes
  // because of the outcome.
  auto calls = agent->calls();
  calls["call_1"].outcome = AgentKit::ToolOutcome::done("built");
  agent->calls.set(calls);
  settle();
  EXPECT_FALSE(shown("stopCommandButton")) << "the command has ended";
}

TEST_F(StatusStripViewTest, RecentErrorsPopover) {
  ASSERT_TRUE(window);
  // The number makes each message different, as equal errors in a row would be recorded once. Ten
  // entries fill the list without pushing one out.
  for (int i = 0; i < 10; ++i)
    showError(
        UserFacingError::downloadFailed("a long reason that the list shows in full, number " + std::to_string(i)));
  settle();
  auto* button = item("recentErrorsButton");
  ASSERT_TRUE(button && button->isVisible());
  EXPECT_EQ(button->property("text").toString(), "10");
  QMetaObject::invokeMethod(button, "clicked");
  settle();
  // Looked up as a plain QObject and not through item(), so the popover does not have to be a
  // QQuickItem.
  auto* popover = window->findChild<QObject*>("recentErrorsPopover");
  ASSERT_TRUE(popover);
  EXPECT_TRUE(popover->property("visible").toBool());
  auto* list = item("recentErrorsList");
  ASSERT_TRUE(list);
  EXPECT_LE(list->height(), 320.0) << "a long list scrolls inside 320 points";

  // Each row's delegate can carry this name; the search returns the first one in the tree, and one
  // row is enough here.
  auto* copy = inTree(list, "recentCopyDetails");
  ASSERT_TRUE(copy);
  QMetaObject::invokeMethod(copy, "clicked");
  settle();
  EXPECT_TRUE(popover->property("visible").toBool()) << "Copy Details leaves the popover open";

  // Up to this click the last of the ten errors is still the current status, which is what the
  // check after it relies on.
  auto* recovery = inTree(list, "recentRecovery");
  ASSERT_TRUE(recovery);
  QMetaObject::invokeMethod(recovery, "clicked");
  settle();
  EXPECT_FALSE(popover->property("visible").toBool()) << "a recovery closes the popover";
  EXPECT_FALSE(state->status.status().has_value()) << "and then runs: retry clears the error";

  // Opens the popover again so that its closing by the clear button can be observed.
  QMetaObject::invokeMethod(button, "clicked");
  settle();
  QMetaObject::invokeMethod(window->findChild<QQuickItem*>("clearRecentErrors"), "clicked");
  settle();
  EXPECT_FALSE(popover->property("visible").toBool());
  EXPECT_TRUE(state->status.recentErrors().empty());
}

}  // namespace
