// The application's side of running coding sessions: the agent queue file,
// turn ends and notifications, the controllers kept in memory, and the tools
// and hooks lent to sessions.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <AgentKit/agents/SubAgentModel.hpp>
#include <AgentKit/tools/OptionalToolProvider.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/tools/DocumentToolProvider.hpp>
#include <Orvane/agent/tools/MemoryToolProvider.hpp>
#include <Orvane/agent/tools/WebToolProvider.hpp>

#include "CodingSessionsFixture.hpp"

namespace {

using namespace codingsessionstest;
using Texts = std::vector<std::string>;

// A file that is missing or cannot be opened gives an empty string, so a comparison with expected
// text fails plainly instead of throwing.
std::string upkeepFileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stored session of a project, listed, without a controller.
struct UpkeepSessions {
  // This reference must stay the first member: the project below is created through it, and
  // members are initialised in the order of their declaration.
  SessionsFixture& f;
  ChatKit::StoredProject project = f.addProject("app");
  UUID session(bool isPrivate = false) { return f.storedSession(project, isPrivate); }
};

// An idle controller of a thread (listed or not), registered as a session
// opened now, without selecting it.
std::shared_ptr<Orvane::AgentController> registerUpkeepAgent(SessionsFixture& f, const UUID& thread) {
  auto controller = f.makeAgent(thread);
  // Writes to the map directly and leaves the order of use alone. A test that depends on that
  // order adds the id itself or goes through noteAgentUse.
  f.state->agents.agents.modify([&](Orvane::AgentsState::Controllers& all) { all[thread] = controller; });
  return controller;
}

std::vector<std::string> schemaNames(const std::vector<EngineKit::JSONValue>& schemas) {
  std::vector<std::string> names;
  // A schema without a name still takes a place as "?", so it shows up in a comparison instead of
  // silently shortening the list.
  for (const auto& schema : schemas) names.push_back(AgentKit::ExternalToolSchema::name(schema).value_or("?"));
  return names;
}

// Finds the first lent provider of type P. Null means either that the tools are not a composite or
// that no provider of that type is in it; the tests below use it to show that a group of tools was
// not lent.
template <class P>
std::shared_ptr<P> lentProvider(const std::shared_ptr<AgentKit::ExternalToolProvider>& tools) {
  const auto composite = std::dynamic_pointer_cast<AgentKit::CompositeToolProvider>(tools);
  if (!composite) return nullptr;
  for (const auto& p : composite->providers())
    if (auto found = std::dynamic_pointer_cast<P>(p)) return found;
  return nullptr;
}

AgentKit::AgentPersona upkeepPersona(AgentKit::AgentMemoryMode memory,
                                     std::set<AgentKit::AgentAbility> abilities = {}) {
  AgentKit::AgentOptions options;
  options.memory = memory;
  // An empty set leaves the options' own default in place, so a caller that names no abilities
  // does not overwrite it.
  if (!abilities.empty()) options.abilities = std::move(abilities);
  return AgentKit::AgentPersona("Reviewer", "Review.", std::nullopt, "", std::nullopt, AgentKit::ToolRules{},
                                std::nullopt, false, options);
}

}  // namespace

TEST(AgentQueueSaving, TheFileFollowsTheQueuesOfListedSessions) {
  SessionsFixture f;
  UpkeepSessions s{f};
  const UUID one = s.session();
  const UUID two = s.session();
  const UUID hidden = s.session(true);
  const auto url = f.state->agentQueueURL();
  // The file is sorted by id text, and the ids are random, so which session comes first is only
  // known at run time. The result holds references to one and two, which outlive it here.
  const auto [low, high] =
      std::minmax(one, two, [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });

  // Nothing is written before the file was read at launch.
  f.state->flows().agent.storeQueuedMessages({"early"}, one);
  // A write at this point would replace texts left by an earlier run before they had been read.
  // The queue in memory takes the text all the same.
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(f.state->queues.agentQueue.texts(one), Texts{"early"});
  // Clears the early text again, so the exact file contents below come from the steps alone.
  f.state->flows().agent.storeQueuedMessages({}, one);
  f.state->flows().launch.restoreAgentQueue();

  // The steps build on each other: each one applies its changes to the queues left by the step
  // before and then compares the whole file.
  struct Step {
    const char* name;
    std::vector<std::pair<UUID, Texts>> changes;
    std::optional<std::string> file;  // none: no file
  };
  const std::string lowText = low.uuidString();
  const std::string highText = high.uuidString();
  // The texts are compared character by character, including the order of the keys. In the first
  // step " a " is trimmed to "a", and the empty text and the line break are dropped, which leaves
  // one entry.
  const std::vector<Step> steps = {
      {"blanks, an empty text and a line break",
       {{high, {" a ", "", "\n"}}},
       R"({"sessions":[{"texts":["a"],"thread":")" + highText + R"("}],"version":1})"},
      {"a second session goes first by its id",
       {{low, {"b"}}},
       R"({"sessions":[{"texts":["b"],"thread":")" + lowText + R"("},{"texts":["a"],"thread":")" + highText +
           R"("}],"version":1})"},
      {"a private session stays out",
       {{hidden, {"secret"}}},
       R"({"sessions":[{"texts":["b"],"thread":")" + lowText + R"("},{"texts":["a"],"thread":")" + highText +
           R"("}],"version":1})"},
      {"only blanks remove the entry",
       {{low, {"  ", "\n"}}},
       R"({"sessions":[{"texts":["a"],"thread":")" + highText + R"("}],"version":1})"},
      {"the last entry removes the file", {{high, {}}}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [thread, texts] : step.changes) f.state->flows().agent.storeQueuedMessages(texts, thread);
    if (step.file) {
      EXPECT_EQ(upkeepFileText(url), *step.file);
    } else {
      // An empty queue is stored as no file at all, not as a file with an empty list.
      EXPECT_FALSE(fs::exists(url));
    }
  }
  // The private text is kept out of the file only; in memory it still waits for its turn.
  EXPECT_EQ(f.state->queues.agentQueue.texts(hidden), Texts{"secret"});
}

TEST(AgentQueueSaving, ADamagedFileStartsEmptyAndAFailedWriteKeepsTheQueue) {
  SessionsFixture f;
  UpkeepSessions s{f};
  const UUID thread = s.session();
  const auto url = f.state->agentQueueURL();
  fs::create_directories(url.parent_path());
  // The JSON stops in the middle of an entry, as after a write that was cut short, so it cannot be
  // parsed even though it begins with a version.
  sys::writeFileAtomically(url, "{\"version\":1,\"sessions\":[{\"thread\":");
  f.state->flows().launch.restoreAgentQueue();
  EXPECT_TRUE(f.state->queues.agentQueue.waiting.empty());
  EXPECT_TRUE(f.state->queues.agentQueueKept.empty());
  f.state->flows().agent.storeQueuedMessages({"c"}, thread);
  // Loading from disk proves that the damaged file was replaced. A bad file must not stop later
  // saves.
  EXPECT_EQ(AgentKit::AgentQueueFile::load(url).texts(thread), Texts{"c"});

  // A regular file where the folder should be.
  fs::remove_all(url.parent_path());
  // With a plain file in the folder's place the write fails for every user, which a test based on
  // permissions could not promise when run as root.
  sys::writeFileAtomically(url.parent_path(), "not a folder");
  f.state->flows().agent.storeQueuedMessages({"c", "d"}, thread);
  // The queue in memory is updated even though saving fails, so the text is not lost while the
  // application runs. The failure goes to the log.
  EXPECT_EQ(f.state->queues.agentQueue.texts(thread), (Texts{"c", "d"}));
  EXPECT_NE(upkeepFileText(f.log.liveFile()).find("agent queue: "), std::string::npos);
}

TEST(SessionNotifications, TurnEndsMarkAndNotifyOnlyForSessionsOutOfView) {
  SessionsFixture f;
  UpkeepSessions s{f};
  auto poster = std::make_shared<RecordingPoster>();
  f.state->notifications.poster = poster;
  const UUID active = s.session();
  const UUID other = s.session();
  const UUID hidden = s.session(true);
  f.state->chats.workMode.set(Orvane::WorkMode::code);
  f.state->chats.selectedSessionID.set(active);
  // Selecting a session opens its controller in the background. Waiting for it here keeps it from
  // arriving in the middle of the counts below.
  f.pumpUntil([&] { return f.state->agents.openingAgents.empty() && f.controller(active); }, 5s);
  const Orvane::AgentController::TurnCounts counts{3, 1, 1, 0};

  // The active session: no mark, no notification, but the usage event and
  // the trim (nine idle controllers registered beside it: the oldest goes).
  std::vector<UUID> idle;
  // Eight idle controllers may stay and the active one does not count, so with nine the first in
  // the order of use, idle[0], has to go while idle[1] stays.
  for (int i = 0; i < 9; ++i) {
    idle.push_back(UUID::random());
    registerUpkeepAgent(f, idle.back());
    f.state->agents.agentAccessOrder.push_back(idle.back());
  }
  // This call leads to the trim as well: the test does not call trimIdleAgents itself.
  f.state->flows().agent.agentTurnFinished(active, counts, {});
  EXPECT_TRUE(f.state->agents.unseenFinishedSessions().empty());
  EXPECT_TRUE(f.state->notifications.posted().empty());
  ASSERT_EQ(f.telemetry->agentTurns.size(), 1u);
  EXPECT_EQ(f.telemetry->agentTurns[0].permissionMode, "ask");
  EXPECT_EQ(f.telemetry->agentTurns[0].toolCalls, 3);
  EXPECT_EQ(f.controller(idle[0]), nullptr);
  EXPECT_TRUE(f.controller(idle[1]));

  // A private session out of view: marked, nothing logged or reported.
  f.state->flows().agent.agentTurnFinished(hidden, counts, {});
  // The mark is separate from the notification: it is set for a private session too, while the log
  // and the usage events stay as they were.
  EXPECT_TRUE(f.state->agents.unseenFinishedSessions().contains(hidden));
  EXPECT_TRUE(f.state->notifications.posted().empty());
  EXPECT_EQ(f.telemetry->agentTurns.size(), 1u);

  // Another session: logged and shown with the session's identity.
  f.state->flows().agent.agentTurnFinished(other, counts, {});
  ASSERT_EQ(f.state->notifications.posted().size(), 1u);
  EXPECT_EQ(f.state->notifications.posted()[0],
            (Orvane::PostedNotification{std::nullopt, "Session finished", "Stored session"}));
  ASSERT_EQ(poster->shown.size(), 1u);
  // The identifier is built from the session's id, so the notification can be tied to the session
  // it belongs to.
  EXPECT_EQ(poster->shown[0].identifier, "orvane-session-" + other.uuidString());
  EXPECT_EQ(poster->shown[0].sessionID, other.uuidString());

  // Without a desktop service the log is kept all the same.
  poster->answers = false;
  // A random id belongs to no listed session, so there is no title to show and the body falls back
  // to "Coding session".
  f.state->flows().agent.agentTurnFinished(UUID::random(), counts, {});
  ASSERT_EQ(f.state->notifications.posted().size(), 2u);
  EXPECT_EQ(f.state->notifications.posted()[1].body, "Coding session");
  EXPECT_EQ(poster->shown.size(), 1u);
}

TEST(SessionNotifications, ApprovalsAndQuestionsSayWhatWaits) {
  SessionsFixture f;
  UpkeepSessions s{f};
  bool appActive = true;
  f.settings.notifyApprovals.set(true);
  f.settings.notifyQuestions.set(true);
  // The lambda holds a reference to appActive, so the later assignments change its answer without
  // setting it again.
  f.state->notifications.isApplicationActive = [&] { return appActive; };
  const UUID active = s.session();
  const UUID other = s.session();
  f.state->chats.workMode.set(Orvane::WorkMode::code);
  f.state->chats.selectedSessionID.set(active);

  AgentKit::PendingAction command;
  // The command is 200 x followed by 120 y. The expected body keeps the first 120 characters, all
  // x, and the "Run: " in front is not counted in them.
  command.kind = AgentKit::PendingAction::Command{std::string(200, 'x') + std::string(120, 'y'), "."};
  AgentKit::PendingAction tool;
  // The notification uses the readable title, "Create a PDF", and not the tool's name.
  tool.kind = AgentKit::PendingAction::ExternalTool{"create_pdf", "Create a PDF", "{}"};
  f.state->flows().agent.notifyApprovalNeeded(command, active);  // in view of the active application: nothing
  EXPECT_TRUE(f.state->notifications.posted().empty());
  f.state->flows().agent.notifyApprovalNeeded(command, other);
  f.state->flows().agent.notifyApprovalNeeded(tool, other);
  ASSERT_EQ(f.state->notifications.posted().size(), 2u);
  EXPECT_EQ(f.state->notifications.posted()[0],
            (Orvane::PostedNotification{Orvane::NotificationKind::approval, "Stored session needs your approval",
                                        "Run: " + std::string(120, 'x')}));
  EXPECT_EQ(f.state->notifications.posted()[1].body, "Use Create a PDF");

  // A question reaches the person looking at that session once the
  // application is in the background; background-only holds it otherwise.
  Orvane::AgentQuestion question{UUID::random(), std::string(200, 'q'), {}, false};
  // The session is still the selected one, but with the application in the background it no longer
  // counts as in view. Its 200 characters are cut to 160, a longer limit than for commands.
  appActive = false;
  f.state->flows().agent.notifyQuestionAsked(question, active);
  ASSERT_EQ(f.state->notifications.posted().size(), 3u);
  EXPECT_EQ(f.state->notifications.posted()[2],
            (Orvane::PostedNotification{Orvane::NotificationKind::question, "Stored session has a question",
                                        std::string(160, 'q')}));
  // The other session is out of view and would normally notify, so only this setting can hold the
  // question back while the application is active.
  f.settings.notifyBackgroundOnly.set(true);
  appActive = true;
  f.state->flows().agent.notifyQuestionAsked(question, other);
  EXPECT_EQ(f.state->notifications.posted().size(), 3u);
  // Turned off again so that the last check depends on the question setting alone.
  f.settings.notifyBackgroundOnly.set(false);
  f.settings.notifyQuestions.set(false);
  f.state->flows().agent.notifyQuestionAsked(question, other);
  EXPECT_EQ(f.state->notifications.posted().size(), 3u);
}

TEST(SessionNotifications, ACancelledCommandTurnKeepsItsModelAndAFinishedOneGivesItBack) {
  SessionsFixture f;
  const UUID thread = UUID::random();
  const auto controller = f.makeAgent(thread);
  // Two ends keep the remembered model, a cancelled turn and one stopped by the call limit. An
  // engine error and a normal end give it back, which clears the entry.
  for (const auto& [end, restores] :
       std::vector<std::pair<AgentKit::TurnEnd, bool>>{{AgentKit::TurnEnd::cancelled(), false},
                                                       {AgentKit::TurnEnd::callLimit(20), false},
                                                       {AgentKit::TurnEnd::engineError("gone"), true},
                                                       {AgentKit::TurnEnd{}, true}}) {
    SCOPED_TRACE(static_cast<int>(end.kind));
    // Set again in each round, because a round that gives the model back clears it. The thread has
    // to be that of the turn that ends.
    f.state->models.modelBeforeCommand.set(Orvane::ModelBeforeCommand{"earlier-model", thread});
    controller->lastEnd.set(end);
    // The controller is handed over directly, since makeAgent creates one without registering it
    // under its thread.
    f.state->flows().agent.agentTurnFinished(thread, {}, controller);
    // The condition is never true, so this simply runs the loop for 20 ms. The model is given back
    // asynchronously, and the rounds that expect no change need the same time for a wrong one to
    // show.
    f.pumpUntil([] { return false; }, 20ms);
    EXPECT_EQ(f.state->models.modelBeforeCommand().has_value(), !restores);
  }
}

TEST(KeptControllers, UseOrderAndTheEightIdleOnes) {
  SessionsFixture f;
  const UUID a = UUID::random(), b = UUID::random();
  f.state->flows().agent.noteAgentUse(a);
  f.state->flows().agent.noteAgentUse(b);
  // A repeated use moves the id to the end instead of adding it twice: a, b, a leaves b, a.
  f.state->flows().agent.noteAgentUse(a);
  EXPECT_EQ(f.state->agents.agentAccessOrder, (std::vector<UUID>{b, a}));

  // Ten sessions opened in turn, each becoming the active one: the first goes.
  f.state->chats.workMode.set(Orvane::WorkMode::code);
  std::vector<UUID> opened;
  for (int i = 0; i < 10; ++i) {
    opened.push_back(UUID::random());
    registerUpkeepAgent(f, opened.back());
    // The selection makes this session the active one, so the one before becomes idle. After the
    // tenth there are nine idle sessions, one more than the eight allowed, and opened[0] goes: 8 +
    // 1 = 9 remain.
    f.state->chats.selectedSessionID.set(opened.back());
  }
  EXPECT_EQ(f.controllers().size(), 9u);
  EXPECT_EQ(f.controller(opened[0]), nullptr);
  // The id has to leave the order of use together with its controller, or the list would keep
  // growing with ids that lead nowhere.
  EXPECT_EQ(std::ranges::count(f.state->agents.agentAccessOrder, opened[0]), 0);

  // The active session never counts, even once it is the oldest: nine
  // sessions used after it leave the eight newest idle ones beside it.
  std::vector<UUID> later;
  // Afterwards 8 older and 9 later sessions are idle. Keeping the newest eight leaves later[1] to
  // later[8], and with the active opened[9] that again makes nine.
  for (int i = 0; i < 9; ++i) {
    later.push_back(UUID::random());
    registerUpkeepAgent(f, later.back());
    f.state->flows().agent.noteAgentUse(later.back());
  }
  EXPECT_TRUE(f.controller(opened[9]));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(f.controller(opened[i]), nullptr);
  EXPECT_EQ(f.controller(later[0]), nullptr);
  EXPECT_EQ(f.controllers().size(), 9u);
}

TEST(KeptControllers, RunningWaitingAndHeadlessControllersStay) {
  SessionsFixture f;
  std::vector<UUID> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(UUID::random());
    registerUpkeepAgent(f, ids.back());
    // The order is filled by hand so that the three reasons to stay can be set up first and one
    // explicit trim then does the work.
    f.state->agents.agentAccessOrder.push_back(ids.back());
  }
  f.controller(ids[0])->isRunning.set(true);
  AgentKit::PendingAction waiting;
  waiting.kind = AgentKit::PendingAction::Command{"make", "."};
  f.controller(ids[1])->pending.set(waiting);
  f.state->flows().agent.noteHeadlessSession(ids[2]);
  f.state->flows().agent.trimIdleAgents();
  EXPECT_EQ(f.controllers().size(), 10u);  // seven droppable besides the three kept
  EXPECT_FALSE(f.state->flows().agent.canDropAgent(ids[0]));
  EXPECT_FALSE(f.state->flows().agent.canDropAgent(ids[1]));
  EXPECT_FALSE(f.state->flows().agent.canDropAgent(ids[2]));
  // The control case: an idle controller with nothing running, waiting or headless can go, so the
  // refusals above come from their own reasons.
  EXPECT_TRUE(f.state->flows().agent.canDropAgent(ids[3]));

  // A headless session stays until 32 newer ones pushed it out of the list.
  for (int i = 0; i < 31; ++i) f.state->flows().agent.noteHeadlessSession(UUID::random());
  EXPECT_FALSE(f.state->flows().agent.canDropAgent(ids[2]));
  f.state->flows().agent.noteHeadlessSession(UUID::random());
  EXPECT_EQ(f.state->agents.headlessSessionIDs.size(), 32u);
  EXPECT_TRUE(f.state->flows().agent.canDropAgent(ids[2]));
  // No real turn stands behind this flag or the approval below, so nothing else would end them.
  // Both are reset before the fixture is torn down.
  f.controller(ids[0])->isRunning.set(false);
  f.controller(ids[1])->pending.set(std::nullopt);
}

TEST(KeptControllers, ReplacingAControllerAnswersItsApprovalFirst) {
  SessionsFixture f;
  const UUID thread = UUID::random();
  const auto old = registerUpkeepAgent(f, thread);
  AgentKit::PendingAction action;
  action.kind = AgentKit::PendingAction::Command{"rm -rf build", "."};
  // The request does not finish until somebody answers, so it runs beside the test. The wait after
  // it makes sure that an approval is really open before the controller is replaced.
  auto asking = conc::spawn(f.main, old->requestApproval(action));
  ASSERT_TRUE(f.pumpUntil([&] { return old->pending().has_value(); }));

  std::vector<bool> pendingAtRegistration;
  const auto token = f.state->registrar().observe([&](std::string_view p) {
    // Looks at the old controller at the very moment the map of controllers changes. The single
    // false expected below means that the map changed once and that the approval was already
    // answered by then.
    if (p == "agents") pendingAtRegistration.push_back(old->pending().has_value());
  });
  const auto replacement = f.makeAgent(thread);
  f.state->flows().agent.replaceAgent(replacement, thread);
  ASSERT_TRUE(f.pumpUntil([&] { return asking.isDone(); }));
  // The waiting action gets "skip", so replacing a controller never lets a command run that nobody
  // approved.
  EXPECT_EQ(asking.get(), AgentKit::ApprovalAnswer::skip);
  EXPECT_EQ(pendingAtRegistration, std::vector<bool>{false});
  EXPECT_EQ(f.controller(thread), replacement);
  // A replacement counts as a use, so the new controller is not the next one to be trimmed.
  EXPECT_EQ(f.state->agents.agentAccessOrder.back(), thread);
}

TEST(LentTools, MemoryToolsFollowTheSettingsThePersonaAndTheThread) {
  SessionsFixture f;
  UpkeepSessions s{f};
  const UUID thread = s.session();
  const auto controller = registerUpkeepAgent(f, thread);
  const AgentKit::ProjectRoot root(s.project.rootPath);
  f.settings.historyEnabled.set(true);
  // Asks for the tools anew at each call and picks out the memory provider. Without an override
  // the persona comes from the controller registered for the thread.
  const auto memoryOf = [&](std::optional<Orvane::AgentFlow::PersonaOverride> chosen, const UUID& id) {
    return lentProvider<Orvane::MemoryToolProvider>(f.state->flows().agent.agentTools(root, id, std::move(chosen)));
  };

  f.settings.memoryEnabled.set(false);
  EXPECT_EQ(memoryOf(std::nullopt, thread), nullptr);
  f.settings.memoryEnabled.set(true);
  controller->persona.set(upkeepPersona(AgentKit::AgentMemoryMode::off));
  // The setting is on here, so it is the persona alone that takes the memory tools away. Both have
  // to agree before they are lent.
  EXPECT_EQ(memoryOf(std::nullopt, thread), nullptr);

  struct Case {
    const char* name;
    std::optional<AgentKit::AgentPersona> persona;  // the controller's
    UUID thread;
    ChatKit::MemoryScope scope;
    std::vector<ChatKit::MemoryScope> reads;
  };
  const UUID unlisted = UUID::random();
  // The persona's mode decides the scope: its own scope carries the persona's name, otherwise the
  // thread's project is used. A thread that is not listed has neither, which leaves the global
  // scope.
  const std::vector<Case> cases = {
      {"own scope", upkeepPersona(AgentKit::AgentMemoryMode::scope), thread, ChatKit::MemoryScope::agent("Reviewer"),
       ChatKit::MemoryScope::recallScopes("Reviewer", s.project.id)},
      {"project thread", upkeepPersona(AgentKit::AgentMemoryMode::on), thread,
       ChatKit::MemoryScope::project(s.project.id), ChatKit::MemoryScope::recallScopes(std::nullopt, s.project.id)},
      {"thread not listed", std::nullopt, unlisted, ChatKit::MemoryScope::global(),
       ChatKit::MemoryScope::recallScopes(std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->persona.set(c.persona);
    const auto memory = memoryOf(std::nullopt, c.thread);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->scope(), c.scope);
    EXPECT_EQ(memory->reads(), c.reads);
  }
  // A sub-agent's own persona counts over the controller's.
  const auto child =
      memoryOf(Orvane::AgentFlow::PersonaOverride{upkeepPersona(AgentKit::AgentMemoryMode::scope)}, thread);
  ASSERT_TRUE(child);
  // The last case left the controller without a persona, so the "Reviewer" scope can come only
  // from the override.
  EXPECT_EQ(child->scope(), ChatKit::MemoryScope::agent("Reviewer"));
  EXPECT_EQ(memoryOf(Orvane::AgentFlow::PersonaOverride{upkeepPersona(AgentKit::AgentMemoryMode::off)}, thread),
            nullptr);

  // The available hook: a loaded chat model, never in a private chat.
  f.useStandIn({});
  // This session differs from the first only in being private, so the two answers below show that
  // privacy alone turns the hook off while a chat model is loaded.
  const UUID hidden = s.session(true);
  EXPECT_TRUE(f.state->flows().agent.memoryToolsAvailable(thread));
  EXPECT_FALSE(f.state->flows().agent.memoryToolsAvailable(hidden));
}

TEST(LentTools, OptionalToolsWebToolsAndTheAskHook) {
  SessionsFixture f;
  UpkeepSessions s{f};
  const UUID thread = s.session();
  const auto controller = registerUpkeepAgent(f, thread);
  const AgentKit::ProjectRoot root(s.project.rootPath);
  using AgentKit::AgentAbility;
  const auto listing = upkeepPersona(
      AgentKit::AgentMemoryMode::on,
      {AgentAbility::calculator, AgentAbility::chart, AgentAbility::speak, AgentAbility::ask, AgentAbility::code});
  // Only calculator and ask pass the filter; chart, speak and code are in the persona but are not
  // lent to a coding session.
  EXPECT_EQ(Orvane::AgentFlow::lentAbilities(listing),
            (std::set<AgentAbility>{AgentAbility::calculator, AgentAbility::ask}));
  EXPECT_TRUE(Orvane::AgentFlow::lentAbilities(std::nullopt).empty());

  // The main session reads the controller's persona at each call.
  const auto sessionTools =
      lentProvider<AgentKit::OptionalToolProvider>(f.state->flows().agent.agentTools(root, thread, std::nullopt));
  ASSERT_TRUE(sessionTools);
  // The provider is lent even when there is nothing to offer, because the persona may change while
  // the session runs.
  EXPECT_TRUE(f.value(sessionTools->toolSchemas()).empty());
  controller->persona.set(listing);
  // The same provider as before now lists the tools. One that had copied the persona when it was
  // created would still be empty.
  EXPECT_EQ(schemaNames(f.value(sessionTools->toolSchemas())), (std::vector<std::string>{"calculator", "ask_user"}));

  // A sub-agent's ask answers nothing at once, even with the controller there.
  const auto child = lentProvider<AgentKit::OptionalToolProvider>(
      f.state->flows().agent.agentTools(root, thread, Orvane::AgentFlow::PersonaOverride{listing}));
  ASSERT_TRUE(child);
  // The call gives the model a normal text to go on with. A sub-agent left waiting for an answer
  // here would hold up its whole run.
  EXPECT_EQ(f.value(child->call("ask_user", R"({"question":"Which one?"})")),
            "The user dismissed the question without answering. Go on with your best judgement, or say what you need.");

  // Document tools always; web tools only with a usable source.
  f.settings.webSearchChain.set({});
  EXPECT_TRUE(
      lentProvider<Orvane::DocumentToolProvider>(f.state->flows().agent.agentTools(root, thread, std::nullopt)));
  // With no search source the web provider is missing altogether, not present with an empty list
  // as the optional tools are.
  EXPECT_EQ(lentProvider<Orvane::WebToolProvider>(f.state->flows().agent.agentTools(root, thread, std::nullopt)),
            nullptr);
  f.settings.webSearchChain.set({DocKit::WebSearchSource{}});
  EXPECT_TRUE(lentProvider<Orvane::WebToolProvider>(f.state->flows().agent.agentTools(root, thread, std::nullopt)));

  // A thread without a controller has no persona, so no optional tools.
  const auto dropped = lentProvider<AgentKit::OptionalToolProvider>(
      f.state->flows().agent.agentTools(root, UUID::random(), std::nullopt));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(f.value(dropped->toolSchemas()).size(), 0u);
}

TEST(LentTools, ReleasingSubAgentModelsCountsOnceAndKeepsTheChatModel) {
  SessionsFixture f;
  const OrvaneCore::OrvaneModelID helper("helper-model");
  // A reference to the live map, so the checks see each release. Where an entry should be gone
  // they use contains, because the index operator would add it again.
  auto& inUse = f.state->agents.subAgentModelsInUse;

  // No count entry counts as one.
  f.run(f.state->flows().agent.releaseSubAgentModel(helper, false));
  EXPECT_FALSE(inUse.contains(helper));

  // Two sub-agents use the model; one hands its model back twice.
  inUse[helper] = 2;
  const AgentKit::SubAgentModel handedOut(nullptr, helper.rawValue(), "Helper", 4096, AgentKit::ToolCallStyle::native,
                                          false, false, f.state->flows().agent.subAgentRelease(helper, true));
  // The copy shares the release with the original, so handing back either one uses it up for both.
  const AgentKit::SubAgentModel copy = handedOut;
  f.run(handedOut.release());
  f.run(copy.release());
  // Two users, one of which released twice, leave 2 - 1 = 1. Counting the second release would
  // reach zero and take the model from the sub-agent still using it.
  EXPECT_EQ(inUse[helper], 1);

  // The chat model stays loaded when its last sub-agent lets it go.
  const auto chat = f.useStandIn({});
  // A count of one makes the next release the last, the point at which a model could be unloaded.
  inUse[chat.request.modelID] = 1;
  f.run(f.state->flows().agent.releaseSubAgentModel(chat.request.modelID, true));
  EXPECT_FALSE(inUse.contains(chat.request.modelID));
  // The entry is gone, but the model is still loaded: the chat's own use of it is not part of this
  // count.
  EXPECT_EQ(f.state->loadedChatModel()->request.modelID, chat.request.modelID);
}

TEST(AppNotificationsLog, KeepsTheLastFiftyEntries) {
  Orvane::AppNotifications notifications;
  for (int i = 0; i < 55; ++i)
    notifications.notify(UUID::random(), "Session finished", std::to_string(i), std::nullopt, false);
  // Of the entries 0 to 54 the oldest five are dropped, so the log begins with "5".
  ASSERT_EQ(notifications.posted().size(), 50u);
  EXPECT_EQ(notifications.posted().front().body, "5");
  // No poster was set, so nothing can be shown on the desktop, yet the entries above were still
  // logged.
  EXPECT_FALSE(notifications.canPost());
}
