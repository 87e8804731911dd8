// The root state on a manual main executor and clock, with a real settings
// file in a temporary folder: the announce rules, recent errors and the
// toast, derived values, selection and work mode with their remembered keys,
// the deep-link answers and the notices about the chat model.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/FileUtil.hpp>
#include <sys/SettingsStore.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/ModelNotices.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>

#include "support/TempDirectory.hpp"

namespace {

using Orvane::AppState;
using Orvane::SidebarItem;
using Orvane::StatusItem;
using Orvane::WorkMode;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using OrvaneCore::UUID;

// Fills in only the request part of a loaded model. With both flags false it can serve chat;
// either flag takes it out of that role. The id doubles as the file stem ("rr" gives
// "/models/rr.gguf"), which lets a test see the stem used as a name when the library has no entry.
EngineKit::LoadedModel rootLoaded(const std::string& id, bool embeddings = false, bool reranking = false) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  model.request.embeddingsOnly = embeddings;
  model.request.reranking = reranking;
  return model;
}

// The threads differ by id and by the optional model, which is the one the state tries to switch
// to when the thread is selected.
ChatKit::ChatThread rootThread(UUID id, std::optional<std::string> model = std::nullopt,
                               std::optional<UUID> project = std::nullopt) {
  return ChatKit::ChatThread(id, "t", {}, std::nullopt, std::move(model), std::nullopt, false, false, project);
}

// The random id keeps jobs in one list distinct, while the tests look only at the state.
DownloadKit::DownloadJob rootJob(DownloadKit::DownloadState state) {
  DownloadKit::DownloadJob job;
  job.id = UUID::random().uuidString();
  job.state = state;
  return job;
}

// The links whose opening reached the usage reports.
struct OpenedLinks final : Orvane::Telemetry {
  int opened = 0;
  void report(const TelemetryKit::TelemetryEvent& event) override {
    // Other event kinds pass uncounted, so a test can expect an exact number of link openings
    // whatever else the state reports.
    if (std::holds_alternative<TelemetryKit::TelemetryEvent::DeeplinkOpen>(event.value)) ++opened;
  }
};

// Member order matters here. The settings file lies inside the folder and the settings read from
// the store, so each is built after what it needs. On the way out the subscriptions and the state
// go before the maps their callbacks write to, and before the clock and executor the state refers
// to.
struct RootStateFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  // Spawned work waits here until a test calls runUntilIdle, so a test can look at the state
  // between starting a task and running it.
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::map<std::string, int> hookCalls;
  std::shared_ptr<OpenedLinks> links = std::make_shared<OpenedLinks>();
  // Counts announcements by property name. Reading a name that was not announced yet adds it with
  // zero, which is why tests can compare with 0 directly.
  std::map<std::string, int> announced;
  std::map<std::string, int> keyWrites;
  std::shared_ptr<AppState> state;
  Orvane::ObservationRegistrar::Token token;
  sys::SettingsStore::Subscription keyWatch;

  RootStateFixture() { build(); }
  // Lets the tasks the state started (the metrics poll) run to their end.
  ~RootStateFixture() { main.runUntilIdle(); }

  // Can be called again to act out a relaunch: the state is made anew while the settings store and
  // the folder stay, so the new state meets the keys the last one left. The counters are not
  // reset, so counts carry on across builds.
  void build() {
    token = {};
    // The old state is gone before the next one is made over the same settings and folders, so the
    // two do not react to the same writes.
    state.reset();
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    state = makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = links,
    });
    token = state->registrar().observe([this](std::string_view p) { ++announced[std::string(p)]; });
    // Every run of the selection change clears the follow-ups of the thread left.
    state->turn.followUps.onWrite([this](const auto&) {
      // Counts only writes that leave the follow-ups empty. A test that puts follow-ups in place
      // therefore adds nothing, while clearing an already empty value still counts, because
      // onWrite also runs for equal writes.
      if (!state->turn.followUps()) ++hookCalls["selectionChanged"];
    });
    keyWatch = defaults.observe([this](const std::string& key, const auto&) { ++keyWrites[key]; });
  }
  int calls(const std::string& name) { return hookCalls[name]; }
};

}  // namespace

// Goes through the state's properties by how they treat a write: values that compare stay silent
// when equal, values that don't compare announce each write, and changes in place announce
// regardless. Announcing and running write observers are checked apart, since an equal write can
// be silent and still run its observers.
TEST(AppStateObservation, WritesAnnounceByTheRules) {
  RootStateFixture f;
  auto& s = *f.state;
  // One vector is written twice, because building the thread again would give a new random id and
  // so an unequal value.
  const std::vector<ChatKit::ChatThread> threads{rootThread(UUID::random())};
  s.chats.threads.set(threads);
  s.chats.threads.set(threads);
  EXPECT_EQ(f.announced["threads"], 1) << "an equal whole-value write is silent";

  // Types without equality announce every write.
  s.agents.agents.set({});
  s.pastedPictures.set(s.pastedPictures());
  s.modelsRoot.set(s.modelsRoot());
  s.showToast("a");
  s.status.toast.set(std::nullopt);
  s.status.toast.set(std::nullopt);
  EXPECT_EQ(f.announced["agents"], 1);
  EXPECT_EQ(f.announced["pastedPictures"], 1);
  EXPECT_EQ(f.announced["modelsRoot"], 1);
  // Showing the toast is the first announcement and the two writes of none are the second and
  // third, though the last changes nothing.
  EXPECT_EQ(f.announced["toast"], 3);

  // A change in place announces even when it changes nothing.
  s.agents.unseenFinishedSessions.modify([](auto& set) { set.erase(UUID::random()); });
  EXPECT_EQ(f.announced["unseenFinishedSessions"], 1);

  // Observers run after equal writes; the equality-gated ones act only on a change.
  int rebuilds = 0;
  s.downloads.catalogueEntries.onWrite([&](const auto&) { ++rebuilds; });
  // Writes the catalogue's own value back, so the rebuild counted below comes from the write
  // itself and not from a change.
  s.downloads.catalogue.set(s.downloads.catalogue());
  s.downloads.catalogue.set(s.downloads.catalogue());
  EXPECT_EQ(rebuilds, 2) << "each catalogue write rebuilds the entries";
  s.models.engineSupport.set(s.models.engineSupport());
  EXPECT_EQ(rebuilds, 2) << "an unchanged engine support rebuilds nothing";
  // The chat queue's file follows real changes only.
  const UUID queuedThread = UUID::random();
  s.chats.threads.set({rootThread(queuedThread)});
  // No restore step runs in this test, so the flag is raised by hand before the queue is written.
  s.queues.chatQueueRestored = true;
  const auto queueFile = s.chatQueueURL();
  std::filesystem::create_directories(queueFile.parent_path());
  // This text is a marker: a save would replace it, so finding it again shows that nothing was
  // written. The stream is a temporary and closes at the end of the statement, so the text is on
  // disk before the queue is touched.
  std::ofstream(queueFile) << "untouched";
  s.queues.chatQueue.set(s.queues.chatQueue());
  s.queues.chatQueue.modify([](auto&) {});
  EXPECT_EQ(sys::readFileIfExists(queueFile), "untouched") << "an unchanged queue is not saved";
  s.queues.chatQueue.modify([&](auto& q) { EXPECT_TRUE(q.add("later", {}, queuedThread)); });
  // Loads the queue from the file and not from the state, so the check covers what was really
  // saved.
  const auto saved = ChatKit::ChatQueue::load(queueFile).items(queuedThread);
  ASSERT_EQ(saved.size(), 1u) << "a real change is saved";
  EXPECT_EQ(saved[0].text, "later");
  // Edits a copy and sets it whole, so saving is tried through set as well as through modify
  // above.
  auto replaced = s.queues.chatQueue();
  replaced.removeAll(queuedThread);
  s.queues.chatQueue.set(replaced);
  EXPECT_FALSE(std::filesystem::exists(queueFile)) << "an emptied queue leaves no file";

  // The engines manifest and the recalled memories compare as values.
  UpdaterKit::EngineManifest manifest;
  // The name makes the manifest differ from an empty one, so the first write is a change and the
  // second is equal: one announcement in all.
  manifest.engines["mlx"].displayName = "MLX";
  s.models.engineManifest.set(manifest);
  s.models.engineManifest.set(manifest);
  EXPECT_EQ(f.announced["engineManifest"], 1);
  const std::map<UUID, std::vector<ChatKit::MemoryItem>> used{{queuedThread, {ChatKit::MemoryItem{}}}};
  s.memory.memoryUsed.set(used);
  s.memory.memoryUsed.set(used);
  EXPECT_EQ(f.announced["memoryUsed"], 1);
  EXPECT_EQ(s.desktop, nullptr) << "attached by the shell after launch";

  // Vision helper: its name is cleared (and announced) only when it held one.
  s.helpers.visionHelperBusy.set(false);
  EXPECT_EQ(f.announced["visionHelperName"], 0);
  s.helpers.visionHelperName.set("Qwen VL");
  s.helpers.visionHelperBusy.set(false);
  EXPECT_EQ(s.helpers.visionHelperName(), std::nullopt);

  // A derived value registers its inputs and follows them.
  const auto reads = Orvane::ObservationTracking::track([&] { (void)s.loadedChatModel(); });
  // A tracked read is a pair of registrar and property name. Both inputs must be in the set, or a
  // view showing the loaded chat model would miss a change to one of them.
  EXPECT_TRUE(reads.contains({&s.registrar(), "loadedModels"}));
  EXPECT_TRUE(reads.contains({&s.registrar(), "chatModelID"}));
  s.models.loadedModels.set({rootLoaded("a")});
  EXPECT_EQ(s.loadedChatModel()->id(), OrvaneModelID("a"));
  s.models.loadedModels.set({rootLoaded("a"), rootLoaded("b")});
  // This test sets no chat model itself, and the model loaded last is the one that answers.
  EXPECT_EQ(s.loadedChatModel()->id(), OrvaneModelID("b"));
}

// The list holds errors newest first. One crash and ten numbered errors make eleven distinct
// entries; the limit of ten pushes out the oldest, leaving "9" at the front and "0" at the back.
TEST(AppStateStatus, RecentErrorsKeepTheTenNewestDistinctErrors) {
  RootStateFixture f;
  auto& s = *f.state;
  s.status.status.set(StatusItem::error(UserFacingError(UserFacingError::Case::engineCrashed)));
  s.status.status.set(StatusItem::error(UserFacingError(UserFacingError::Case::engineCrashed)));
  EXPECT_EQ(s.status.recentErrors().size(), 1u);
  // A status that is no error adds no entry, so the count stays at one.
  s.status.status.set(StatusItem::loading("Qwen", EngineKit::LoadPhase::starting()));
  EXPECT_EQ(s.status.recentErrors().size(), 1u);
  for (int i = 0; i < 10; ++i) s.status.status.set(StatusItem::error(UserFacingError::unknown(std::to_string(i))));
  ASSERT_EQ(s.status.recentErrors().size(), 10u);
  EXPECT_EQ(s.status.recentErrors().front().error, UserFacingError::unknown("9"));
  EXPECT_EQ(s.status.recentErrors().back().error, UserFacingError::unknown("0")) << "the crash entry dropped";

  s.clearRecentErrors();
  // Taken after the first clear, so the extra announcement expected below comes from clearing a
  // list that is already empty.
  const int before = f.announced["recentErrors"];
  s.clearRecentErrors();
  EXPECT_TRUE(s.status.recentErrors().empty());
  EXPECT_EQ(f.announced["recentErrors"], before + 1);

  // Status equality: case and payload.
  EXPECT_NE(StatusItem::error(UserFacingError::unknown("a")), StatusItem::error(UserFacingError::unknown("b")));
  EXPECT_EQ(StatusItem::loading("m", EngineKit::LoadPhase::ready()),
            StatusItem::loading("m", EngineKit::LoadPhase::ready()));
  EXPECT_NE(StatusItem::loading("m", EngineKit::LoadPhase::ready()),
            StatusItem::loading("m", EngineKit::LoadPhase::starting()));
}

// In seconds: the first toast appears at 0, the second at 5. At 8 the first would be 8 old and its
// timer is due, but the second, 3 old, must stay. At 13 the second is 8 old and gone. A timer
// therefore has to check that the toast on show is still its own.
TEST(AppStateStatus, ToastIsReplacedAndExpiresOnItsOwnTimer) {
  RootStateFixture f;
  auto& s = *f.state;
  int undone = 0;
  s.showToast("first", [&] { ++undone; });
  f.clock.advance(std::chrono::seconds(5));
  s.showToast("second");
  const UUID second = s.status.toast()->id;
  f.clock.advance(std::chrono::seconds(3));
  // Advancing the clock only makes the timer due; the clearing itself is a task that has to run on
  // the main executor.
  f.main.runUntilIdle();
  ASSERT_TRUE(s.status.toast());
  EXPECT_EQ(s.status.toast()->id, second) << "the first toast's timer leaves the second alone";
  f.clock.advance(std::chrono::seconds(5));
  f.main.runUntilIdle();
  EXPECT_FALSE(s.status.toast());
  // Neither being replaced nor running out calls the first toast's undo action.
  EXPECT_EQ(undone, 0);

  // The timer holds the root state weakly.
  s.showToast("late");
  std::weak_ptr<AppState> weak = f.state;
  f.token = {};
  f.state.reset();
  // The toast's timer is still pending here, so a strong reference inside it would keep the state
  // alive and fail this check.
  EXPECT_TRUE(weak.expired());
  f.clock.advance(std::chrono::seconds(9));
  f.main.runUntilIdle();
}

TEST(AppStateDerived, ChatModelNoticeDownloadsAndSpeed) {
  RootStateFixture f;
  auto& s = *f.state;
  StorageKit::LocalModel embedder;
  embedder.id = "emb";
  embedder.displayName = "Nomic Embed";
  // Only the embedding model gets a library entry, so its notice shows the display name, while
  // "rr" below has to fall back to its file name.
  s.models.libraryModels.set({embedder});
  s.models.loadedModels.set({rootLoaded("emb", true)});
  EXPECT_EQ(s.loadedChatModel(), std::nullopt);
  EXPECT_EQ(s.nonChatModelNotice(), Orvane::nonChatModelNoticeText("Nomic Embed", false));
  s.models.loadedModels.set({rootLoaded("emb", true), rootLoaded("rr", false, true)});
  EXPECT_EQ(s.nonChatModelNotice(), Orvane::nonChatModelNoticeText("rr", true)) << "the last loaded; file stem";

  // The embedding model sits between two chat models. With "emb" chosen the choice is passed over
  // and the last chat model, "b", answers; with "a" chosen, "a" answers although "b" was loaded
  // later.
  s.models.loadedModels.set({rootLoaded("a"), rootLoaded("emb", true), rootLoaded("b")});
  s.models.chatModelID.set(OrvaneModelID("emb"));
  EXPECT_EQ(s.loadedChatModel()->id(), OrvaneModelID("b")) << "an embedding model never serves chat";
  s.models.chatModelID.set(OrvaneModelID("a"));
  EXPECT_EQ(s.loadedChatModel()->id(), OrvaneModelID("a"));
  EXPECT_EQ(s.nonChatModelNotice(), std::nullopt);

  using DS = DownloadKit::DownloadState;
  // A paused job is unfinished but not active, and done and failed jobs are neither: two
  // unfinished, none active. The verifying job added next makes it three unfinished and is active.
  s.downloads.downloadJobs.set({rootJob(DS::paused), rootJob(DS::paused), rootJob(DS::done), rootJob(DS::failed)});
  EXPECT_FALSE(s.hasActiveDownloads());
  EXPECT_EQ(s.unfinishedDownloadCount(), 2);
  s.downloads.downloadJobs.modify([](auto& jobs) { jobs.push_back(rootJob(DS::verifying)); });
  EXPECT_TRUE(s.hasActiveDownloads());
  EXPECT_EQ(s.unfinishedDownloadCount(), 3);

  // Speed: the running agent's, else the chat turn's while one runs.
  s.turn.liveTokensPerSecond.set(12.5);
  EXPECT_EQ(s.flows().agent.currentTokensPerSecond(), std::nullopt);
  // The empty task stands for a running chat turn; holding it in generationTask is enough for the
  // turn's speed to count. The lambda captures nothing, so the coroutine does not depend on the
  // lambda object, which is gone after this statement.
  auto turnTask = conc::spawn(f.main, []() -> conc::Task<void> { co_return; }());
  s.tasks.generationTask.set(turnTask);
  EXPECT_EQ(s.flows().agent.currentTokensPerSecond(), 12.5);
  const UUID session = UUID::random();
  std::filesystem::create_directories(f.folder.path() / "project");
  ChatKit::StoredAgentSession stored;
  stored.threadID = session;
  stored.permissionMode = "ask";
  auto agent = Orvane::AgentController::make(
      session, stored, AgentKit::ProjectRoot(f.folder.path() / "project"),
      std::make_shared<ChatKit::ChatStore>(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
                                           ChatKit::AttachmentStore(f.folder.path() / "a", f.folder.path() / "p")),
      f.folder.path() / "session", f.main);
  // Differs from the turn's 12.5, so the value read back tells which source was used.
  agent->liveTokensPerSecond.set(40.0);
  // The controller is stored under the session's id before that session is opened, since the speed
  // is looked up through the session on show.
  s.agents.agents.modify([&](auto& all) { all[session] = agent; });
  s.openSession(session);
  EXPECT_EQ(s.flows().agent.currentTokensPerSecond(), 12.5) << "an idle agent does not count";
  agent->isRunning.set(true);
  EXPECT_EQ(s.flows().agent.currentTokensPerSecond(), 40.0);
  // Shut down before the executor is drained, so that the controller's event consumer can finish
  // in that run.
  agent->shutDown();  // its event consumer ends
  f.main.runUntilIdle();
}

// A change of the shown thread has two layers: the key is written for a real change on either
// side, while the clean-up runs only if the side of the current mode is affected. The running
// count goes 1 for the chat, 2 for the mode switch, 3 for clearing the session.
TEST(AppStateSelection, KeysFollowRealChangesAndObserversRunPerMode) {
  RootStateFixture f;
  auto& s = *f.state;
  const UUID chat = UUID::random();
  s.turn.followUps.set(Orvane::FollowUps{UUID::random(), {"Tell me more"}});
  s.agents.agentNotice.set("The session's folder is gone.");
  // The task is spawned but not run, so it is still pending when the selection changes. The local
  // handle stays to ask about cancellation after the state has let go of its own.
  const auto writer = conc::spawn(f.main, []() -> conc::Task<void> { co_return; }());
  s.tasks.followUpTask = writer;
  s.chats.selectedChatID.set(chat);
  EXPECT_TRUE(writer.isCancelled()) << "the follow-up writer of the thread left is cancelled";
  EXPECT_FALSE(s.tasks.followUpTask);
  EXPECT_EQ(s.turn.followUps(), std::nullopt);
  EXPECT_EQ(f.defaults.string("orvane.ui.selectedChat"), chat.uuidString());
  // The stored text is the upper-case form of the id. Reading is more lenient: the restore test
  // also accepts lower case.
  EXPECT_EQ(chat.uuidString(), [&] {
    std::string upper = chat.uuidString();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  EXPECT_EQ(f.calls("selectionChanged"), 1);
  EXPECT_EQ(s.agents.agentAccessOrder, std::vector{chat}) << "the chat shown is the agent used last";
  EXPECT_EQ(s.agents.agentNotice(), std::nullopt) << "the notice of the thread left goes";

  // The same chat again: no key, no announcement, no selectionChanged.
  const int writes = f.keyWrites["orvane.ui.selectedChat"];
  const int announced = f.announced["selectedChatID"];
  s.chats.selectedChatID.set(chat);
  EXPECT_EQ(f.keyWrites["orvane.ui.selectedChat"], writes);
  EXPECT_EQ(f.announced["selectedChatID"], announced);
  EXPECT_EQ(f.calls("selectionChanged"), 1);

  // A session changed in chat mode writes its key only.
  const UUID session = UUID::random();
  // Chat mode still shows the same chat, so the clean-up count stays at 1.
  s.chats.selectedSessionID.set(session);
  EXPECT_EQ(f.defaults.string("orvane.ui.selectedSession"), session.uuidString());
  EXPECT_EQ(f.calls("selectionChanged"), 1);

  // Leaving chat mode (its memory step is shown by the memory extraction tests).
  EXPECT_FALSE(s.agents.showAgentExplainer());
  s.chats.workMode.set(WorkMode::code);
  EXPECT_EQ(f.defaults.string("orvane.ui.mode"), "code");
  EXPECT_TRUE(s.agents.showAgentExplainer()) << "code mode explains the agent until it was seen";
  // The thread on show went from the chat to the session picked earlier, so the mode switch alone
  // counts as a selection change.
  EXPECT_EQ(f.calls("selectionChanged"), 2);

  // In code mode a chat change writes its key but runs nothing else.
  const UUID otherChat = UUID::random();
  s.chats.selectedChatID.set(otherChat);
  EXPECT_EQ(f.defaults.string("orvane.ui.selectedChat"), otherChat.uuidString());
  EXPECT_EQ(f.calls("selectionChanged"), 2);

  s.chats.selectedSessionID.set(std::nullopt);
  EXPECT_FALSE(f.defaults.contains("orvane.ui.selectedSession")) << "none removes the key";
  EXPECT_EQ(f.calls("selectionChanged"), 3);

  // Switching modes when both sides show nothing runs no selectionChanged.
  s.chats.selectedChatID.set(std::nullopt);
  // The chat was cleared while code mode was on, so both sides are empty and the thread on show is
  // none before and after the switch.
  s.chats.workMode.set(WorkMode::chat);
  EXPECT_EQ(f.calls("selectionChanged"), 3);
  f.main.runUntilIdle();
}

TEST(AppStateSelection, OpenSessionSidebarAndChatModelOfTheThread) {
  RootStateFixture f;
  auto& s = *f.state;
  const UUID session = UUID::random();
  const UUID chat = UUID::random();
  // Set in chat mode, so it adds no count. It gives the mode switch something to show: openSession
  // first reveals this session (1), then moves to the wanted one (2). With no session here the
  // switch would go from none to none and add nothing.
  s.chats.selectedSessionID.set(UUID::random());
  s.chats.screen.set(SidebarItem::downloads());
  s.openSession(session);
  EXPECT_EQ(f.calls("selectionChanged"), 2) << "once for the mode, once for the session";
  EXPECT_EQ(s.chats.screen(), std::nullopt);
  EXPECT_EQ(s.activeThreadID(), session);
  const int removals = f.announced["unseenFinishedSessions"];
  s.openSession(session);
  EXPECT_GT(f.announced["unseenFinishedSessions"], removals) << "removal is announced even when absent";
  EXPECT_EQ(f.links->opened, 0) << "opening a session is no link";

  // The sidebar.
  s.setSidebarSelection(SidebarItem::downloads());
  EXPECT_EQ(s.sidebarSelection(), SidebarItem::downloads());
  // A screen such as downloads lies over the selection and does not replace it.
  EXPECT_EQ(s.chats.selectedSessionID(), session);
  s.setSidebarSelection(SidebarItem::thread(chat));
  EXPECT_EQ(s.chats.screen(), std::nullopt);
  // The sidebar's thread item goes to the side of the current mode. Code mode is still on, so even
  // an id named chat lands in the session selection.
  EXPECT_EQ(s.chats.selectedSessionID(), chat);
  EXPECT_EQ(s.sidebarSelection(), SidebarItem::thread(chat));
  // A selection of none is ignored, so the thread chosen before remains.
  s.setSidebarSelection(std::nullopt);
  EXPECT_EQ(s.sidebarSelection(), SidebarItem::thread(chat));

  // A selected thread's model becomes the chat model only when it is loaded.
  const UUID withLoaded = UUID::random();
  const UUID withMissing = UUID::random();
  s.chats.workMode.set(WorkMode::chat);
  s.chats.threads.set({rootThread(withLoaded, "b"), rootThread(withMissing, "zzz")});
  s.models.loadedModels.set({rootLoaded("a"), rootLoaded("b")});
  s.models.chatModelID.set(OrvaneModelID("a"));
  // Baseline for the metrics poll, which is expected to be set once more when the chat model
  // really changes to "b", and not again for "zzz", which isn't loaded.
  const int polls = f.announced["metricsTask"];
  s.chats.selectedChatID.set(withLoaded);
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("b"));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1);
  s.chats.selectedChatID.set(withMissing);
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("b"));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1);
}

TEST(AppStateSelection, RestoredAtLaunchFromStoredTexts) {
  RootStateFixture f;
  const UUID kept = UUID::random();
  const UUID gone = UUID::random();
  struct RestoreCase {
    std::string mode;
    std::string chat;
    WorkMode expectedMode;
    bool chatRestored;
  };
  // Mode names match exactly, so "Code" falls back to chat, while ids are read in either case. A
  // text that is no id leaves the chat unselected and does not disturb the mode stored beside it.
  for (const auto& c : std::vector<RestoreCase>{{"Code", kept.lowercaseString(), WorkMode::chat, true},
                                                {"code", "not-a-uuid", WorkMode::code, false},
                                                {"chat", kept.uuidString(), WorkMode::chat, true}}) {
    SCOPED_TRACE(c.mode + " " + c.chat);
    f.defaults.set("orvane.ui.mode", sys::SettingValue(c.mode));
    f.defaults.set("orvane.ui.selectedChat", sys::SettingValue(c.chat));
    // A fresh state is needed for each case, or the selection of the case before would still be in
    // place.
    f.build();
    f.state->flows().selection.restoreSelection();
    EXPECT_EQ(f.state->chats.workMode(), c.expectedMode);
    EXPECT_EQ(f.state->chats.selectedChatID(), c.chatRestored ? std::optional(kept) : std::nullopt);
  }

  // A remembered session that is gone is dropped, and its key with it.
  f.defaults.set("orvane.ui.mode", sys::SettingValue(std::string("code")));
  // The chat key still holds the id from the last case of the loop; that is why a chat is restored
  // here too and can be checked at the end.
  f.defaults.set("orvane.ui.selectedSession", sys::SettingValue(gone.uuidString()));
  f.build();
  f.state->flows().selection.restoreSelection();
  // Restoring takes the id as it is, even though no such thread is known yet. Whether it exists is
  // judged in a later step, once the threads are there.
  EXPECT_EQ(f.state->chats.selectedSessionID(), gone);
  f.state->chats.threads.set({rootThread(kept)});
  // Has to follow the write of the threads, because it compares the remembered ids with that list.
  f.state->flows().selection.dropMissingSelections();
  EXPECT_EQ(f.state->chats.workMode(), WorkMode::code);
  EXPECT_EQ(f.state->chats.selectedSessionID(), std::nullopt);
  EXPECT_FALSE(f.defaults.contains("orvane.ui.selectedSession"));
  EXPECT_EQ(f.state->chats.selectedChatID(), kept) << "a chat that still exists stays";
}

TEST(AppStateValues, WorkModeAndDeepLinkAnswers) {
  EXPECT_EQ(Orvane::workMode("chat"), WorkMode::chat);
  EXPECT_EQ(Orvane::workMode("code"), WorkMode::code);
  EXPECT_EQ(Orvane::workMode("Chat"), std::nullopt);
  EXPECT_EQ(Orvane::workMode(""), std::nullopt);

  RootStateFixture f;
  auto& s = *f.state;
  // The answers are asked for through the interface the link code uses, while the effects are
  // checked on the state itself.
  OrvaneCore::DeepLinkNavigating& nav = s.flows().links;
  EXPECT_FALSE(nav.isPowerUser());
  // The navigator is not rebuilt after this write, so it must read the setting anew at each
  // question.
  f.settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(nav.isPowerUser());
  EXPECT_FALSE(nav.isReadyForLinks());
  f.settings.onboardingStep.set(std::string("done"));
  EXPECT_TRUE(nav.isReadyForLinks());

  nav.showModelsArea();
  EXPECT_EQ(s.chats.screen(), SidebarItem::models());
  nav.setSettingsTab(OrvaneCore::SettingsSection::privacy);
  EXPECT_EQ(s.links.settingsTab(), OrvaneCore::SettingsSection::privacy);
  nav.showSettings();  // no window installed: nothing
  int opened = 0;
  s.openSettingsWindow = [&] { ++opened; };
  nav.showSettings();
  EXPECT_EQ(opened, 1);
  nav.noteDeepLinkFollowed(*OrvaneCore::DeepLinkRoute::parse("orvane://settings/privacy"));
  // The areas and tabs shown above went through the same navigator without a report; only noting a
  // followed link adds one.
  EXPECT_EQ(f.links->opened, 1);

  // Opening the session through the navigator interface.
  const UUID session = UUID::random();
  s.agents.unseenFinishedSessions.set({session});
  nav.openSession(session);
  EXPECT_EQ(s.chats.workMode(), WorkMode::code);
  EXPECT_EQ(s.chats.selectedSessionID(), session);
  EXPECT_TRUE(s.agents.unseenFinishedSessions().empty());
}

// A shown notice is remembered together with the chat model of that moment. When the chat model
// becomes another one, the memory is dropped, and the notice line is cleared only if it still
// holds the remembered text.
TEST(AppStateModelNotices, ShownAndWithdrawnWithTheChatModel) {
  RootStateFixture f;
  auto& s = *f.state;
  const std::string notice = Orvane::nonChatModelNoticeText("emb", false);

  // Loading a chat model withdraws a notice shown without one.
  s.models.loadedModels.set({rootLoaded("emb", true)});
  // Only an embedding model is loaded, so the notice is remembered without a chat model, and the
  // first chat model to arrive counts as a change.
  s.showModelNotice(notice);
  EXPECT_EQ(s.agents.agentNotice(), notice);
  s.models.loadedModels.set({rootLoaded("emb", true), rootLoaded("chat")});
  EXPECT_EQ(s.agents.agentNotice(), std::nullopt);
  EXPECT_EQ(s.models.modelNotice, std::nullopt);

  // Setting the same chat model keeps the notice.
  s.models.chatModelID.set(OrvaneModelID("chat"));
  s.showModelNotice(notice);
  ASSERT_TRUE(s.models.modelNotice);
  EXPECT_EQ(s.models.modelNotice->model, OrvaneModelID("chat"));
  s.models.chatModelID.set(OrvaneModelID("chat"));
  EXPECT_EQ(s.agents.agentNotice(), notice);

  // Another chat model withdraws it.
  s.models.loadedModels.set({rootLoaded("chat"), rootLoaded("other")});
  s.models.chatModelID.set(OrvaneModelID("other"));
  EXPECT_EQ(s.agents.agentNotice(), std::nullopt);

  // A notice line replaced meanwhile is left alone; only the memory drops.
  s.showModelNotice(notice);
  // Another part of the state may use the same line, so the withdrawal below must compare texts
  // before clearing it.
  s.agents.agentNotice.set(std::string("Agent needs a project"));
  s.models.chatModelID.set(OrvaneModelID("chat"));
  EXPECT_EQ(s.agents.agentNotice(), "Agent needs a project");
  EXPECT_EQ(s.models.modelNotice, std::nullopt);
}

TEST(AppStateLocations, PrivateFoldersAndTheLazyLoadOptions) {
  RootStateFixture f;
  const auto& loc = f.state->locations();
  EXPECT_EQ(loc.database().filename(), "orvane.sqlite");
  EXPECT_EQ(loc.database().parent_path(), f.folder.path() / "data" / "orvane");
  loc.createAtLaunch();
  EXPECT_TRUE(std::filesystem::is_directory(loc.logsFolder()));
  for (const auto& folder : {loc.privateAttachmentsFolder(), loc.pastedPicturesFolder()}) {
    // The mask leaves only the read, write and execute bits, so special bits don't disturb the
    // comparison: the owner has all three, group and others none.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Checks that the folders lie under the test's temporary folder and not in the real user's
    // data.
    EXPECT_NE(folder.string().find(f.folder.path().string()), std::string::npos);
  }

  std::filesystem::create_directories(loc.support);
  { std::ofstream(loc.loadOptions()) << "{ not json"; }
  // A file that isn't valid JSON yields empty options instead of an error.
  EXPECT_TRUE(f.state->flows().loading.loadOptionsStore().options.empty());

  // The load-time history is read from the settings on first use, not at launch.
  OrvaneCore::LoadTimeHistory stored;
  stored.record(12.0, "m");
  // Saved after the fixture has built the state, so finding the estimate of 12 shows that the
  // history was not read during the build.
  stored.save(f.defaults);
  EXPECT_EQ(f.state->flows().loading.loadTimes().estimate("m"), 12);
  f.state->flows().loading.loadTimes().record(14.0, "m");
  // Replaces the stored history with an empty one. The two entries still found, 12 and 14, must
  // come from memory; reading again would have lost the 12.
  OrvaneCore::LoadTimeHistory{}.save(f.defaults);
  EXPECT_EQ(f.state->flows().loading.loadTimes().seconds.at("m").size(), 2u) << "read once, then kept in memory";
  EXPECT_EQ(f.state->appleContextLength(), 4096);
  EXPECT_TRUE(std::holds_alternative<EngineKit::AppleOnDeviceModel::Unavailable>(f.state->appleModel()));
}
