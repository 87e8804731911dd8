// Sessions driven through the local server's agent API end to end: the real
// server on 127.0.0.1 with the bridge over the application state, a loaded
// model served by the llama-server stand-in with scripted replies, and a
// client reading the event stream while the test thread drives the main
// executor.
#include "HeadlessBridgeFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

using namespace APIServerKit::HeadlessAgentAPI;
using namespace headlessbridgetest;
using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedText;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(HeadlessAgentBridge, ASessionByPathRunsItsTurnWithAnApprovalOverTheEventStream) {
  BridgeFixture f;
  const fs::path folder = f.folder.path() / "site";
  fs::create_directories(folder);
  // Scripted before the session is created, because creating it starts the turn. The first reply
  // asks for the file and the second answers the tool's result.
  bridgeStandIn().replies(
      {scriptedCalls({{"write_file", R"({"path":"notes.txt","content":"hi"})"}}), scriptedText("Done.")});

  const auto created =
      f.send("POST", "/v1/agent/sessions", elevatedKey,
             json{{"prompt", "Write notes"}, {"project_path", folder.string()}, {"model", "tiny"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
  // The request is answered while the turn is still going, so everything after this has to be
  // followed through the stream or the status.
  EXPECT_EQ(response.status, "running");
  EXPECT_EQ(response.model, "tiny");
  EXPECT_EQ(response.canApprove, true);
  const std::string path = "/v1/agent/sessions/" + response.sessionID.uuidString();

  // A coding project named after the folder is listed.
  const auto projects = json::parse(f.send("GET", "/v1/agent/projects", plainKey).body);
  ASSERT_FALSE(projects["data"].empty());
  EXPECT_EQ(projects["data"].back()["name"], "site");

  // The stream is followed while the turn waits for its approval.
  auto eventsRequest = f.request("GET", path + "/events", elevatedKey);
  // Sent from a thread of its own because the call returns only when the stream ends, and the turn
  // that ends it needs this thread to pump the main executor. The request is copied into the
  // lambda.
  auto events = std::async(std::launch::async, [eventsRequest] { return http::Client().send(eventsRequest); });
  ASSERT_TRUE(f.pumpUntil([&] {
    // The bridge knows a key by a name and whether it is elevated: requests with elevatedKey
    // arrive as "E", true and those with plainKey as "P", false.
    const auto c = f.bridge->session(response.sessionID, {"E", true});
    return c && c->pending().has_value();
  }));

  // Hidden from every other key, for every route, as an unknown id is.
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "", ""},
      {"GET", "/events", ""},
      {"POST", "/messages", R"({"text":"more"})"},
      {"POST", "/approval", R"({"decision":"skip"})"},
      {"DELETE", "", ""}};
  // Every route answers 404 and not 403, so another key cannot learn that the session exists.
  // Approval and DELETE are among them, and either would end the wait if it got through, which is
  // what the check after the loop looks for.
  for (const auto& [method, suffix, body] : routes) {
    SCOPED_TRACE(method + " " + suffix);
    const auto hidden = f.send(method, path + suffix, otherKey, body);
    EXPECT_EQ(hidden.status, 404) << hidden.body;
    EXPECT_EQ(json::parse(hidden.body)["error"]["code"], "session_not_found");
  }
  ASSERT_TRUE(f.bridge->session(response.sessionID, {"E", true})->pending()) << "nothing another key sent reached it";
  const auto waiting = json::parse(f.send("GET", path, elevatedKey).body);
  // A turn that waits for its approval still counts as running: the status names the wait, yet a
  // new message is refused with 409.
  EXPECT_EQ(waiting["status"], "awaiting_approval");
  EXPECT_EQ(waiting["pending_approval"]["kind"], "file_change");
  // A follow-up message while the turn runs is refused as busy.
  const auto busy = f.send("POST", path + "/messages", elevatedKey, R"({"text":"more"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body)["error"]["code"], "session_busy");

  const auto approved = f.send("POST", path + "/approval", elevatedKey, R"({"decision":"approve"})");
  EXPECT_EQ(approved.status, 200) << approved.body;
  // Polls with a zero wait while pumping. Calling events.get() straight away would block the
  // thread that the turn needs in order to finish, and neither would end.
  ASSERT_TRUE(f.pumpUntil([&] { return events.wait_for(0s) == std::future_status::ready; }));
  const auto stream = events.get();
  EXPECT_EQ(stream.status, 200);
  const auto kinds = frameTypes(stream.body);
  ASSERT_FALSE(kinds.empty()) << stream.body;
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_NE(std::ranges::find(kinds, "tool"), kinds.end()) << stream.body;
  EXPECT_NE(std::ranges::find(kinds, "approval_needed"), kinds.end()) << stream.body;
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));

  // After the turn: the status lists the tool result, and a late follower
  // gets one "done".
  ASSERT_TRUE(f.pumpUntil([&] {
    // Waited for separately, since a "done" read by the client does not by itself show that the
    // controller has stopped running.
    const auto c = f.bridge->session(response.sessionID, {"E", true});
    return c && !c->isRunning();
  }));
  const auto finished = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, elevatedKey).body);
  EXPECT_EQ(finished.status, "finished");
  EXPECT_TRUE(std::ranges::any_of(finished.messages, [](const Message& m) { return m.role == "tool"; }));
  const auto late = f.send("GET", path + "/events", elevatedKey);
  EXPECT_EQ(frameTypes(late.body), (std::vector<std::string>{"done"}));
}

TEST(HeadlessAgentBridge, ProjectsRefusedAndSessionsOfTheWindow) {
  BridgeFixture f;
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Moves the home folder into the temporary folder, so "~" and the hidden-folder rule are tried
  // without touching the real one.
  f.state->homeFolder = f.folder.path() / "home";
  const std::string home = f.state->homeFolder.string();
  fs::create_directories(f.state->homeFolder / ".keys");
  fs::create_directories(f.state->homeFolder / ".Cloud" / "inner");
  // The project-root check refuses a hidden folder of the home folder
  // first, with its own text.
  auto hidden = [&](const fs::path& p) {
    // fs::canonical throws for a path that does not exist, which is why both hidden folders are
    // created first. The expected text has the resolved path, so ".Cloud/inner/" is reported
    // without its trailing slash.
    return fs::canonical(p).string() + " is a system folder. Pick a specific project folder.";
  };
  // A document project of a folder, and a coding project of another.
  const fs::path docs = f.folder.path() / "docs";
  const fs::path site = f.folder.path() / "site";
  fs::create_directories(docs);
  fs::create_directories(site);
  // Stored with the canonical folder, so that a request naming the folder by another spelling, for
  // instance through a link above the temporary folder, still has one form to be matched with.
  const auto documents = f.store->createProject("Docs", fs::canonical(docs).string());
  const auto coding = f.store->projectForRoot(fs::canonical(site).string(), std::nullopt);
  // The projects were written straight to the store; the reload lets the application state catch
  // up before requests arrive.
  f.run(f.state->flows().chat.reloadThreads());
  const std::string missing = (f.folder.path() / "missing").string();
  // A path that cannot be used gives 400 with its reason, an id that cannot be used gives 404. The
  // document project shows both: named by its folder it is refused by name, named by its id it is
  // treated like an unknown one.
  const std::vector<Case> cases = {
      {json{{"prompt", "x"}, {"project_path", missing}}.dump(), 400, "No folder exists at " + missing + "."},
      {json{{"prompt", "x"}, {"project_id", OrvaneCore::UUID::random().uuidString()}}.dump(), 404, "No such project."},
      {json{{"prompt", "x"}, {"project_path", "~"}}.dump(), 400,
       "Your home folder holds far more than one project. Pick a specific project folder inside it."},
      {json{{"prompt", "x"}, {"project_path", "~/.keys"}}.dump(), 400, hidden(home + "/.keys")},
      {json{{"prompt", "x"}, {"project_path", home + "/.Cloud/inner/"}}.dump(), 400, hidden(home + "/.Cloud/inner")},
      {json{{"prompt", "x"}, {"project_path", docs.string()}}.dump(), 400, "Docs is a document project."},
      {json{{"prompt", "x"}, {"project_id", documents.id.uuidString()}}.dump(), 404, "No such project."},
      // The id decides: the coding folder's path does not make up for it.
      {json{{"prompt", "x"}, {"project_id", documents.id.uuidString()}, {"project_path", site.string()}}.dump(), 404,
       "No such project."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = f.send("POST", "/v1/agent/sessions", plainKey, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message);
  }
  EXPECT_TRUE(f.state->chats.threads().empty()) << "a refused request stores nothing";

  // With an id, a path that names no folder is not looked at.
  bridgeStandIn().replies({scriptedText("Hello.")});
  // The id is sent in lower case and still has to find the project, so the letter case of its hex
  // digits must not matter.
  const auto byID = f.send("POST", "/v1/agent/sessions", plainKey,
                           json{{"prompt", "x"},
                                {"project_id", OrvaneCore::TextUnits::lowercased(coding.id.uuidString())},
                                {"project_path", missing}}
                               .dump());
  ASSERT_EQ(byID.status, 201) << byID.body;
  const auto started = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(byID.body);
  // Exactly one thread, that of this request: none of the refused ones before it left anything
  // behind.
  ASSERT_EQ(f.state->chats.threads().size(), 1u);
  EXPECT_EQ(f.state->chats.threads()[0].id, started.sessionID);
  EXPECT_EQ(f.state->chats.threads()[0].projectID, coding.id);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.bridge->session(started.sessionID, {"P", false})->isRunning(); }));
  // The name directly below the home folder decides. In home/.SSH/keys that is ".SSH", which is
  // hidden; in home/code/.git it is "code", so the dot further down does not count; the home
  // folder itself has no such name. No .SSH folder was created, so the path need not exist.
  EXPECT_TRUE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home + "/.SSH/keys", home));
  EXPECT_FALSE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home + "/code/.git", home));
  EXPECT_FALSE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home, home));

  // A session of the window has no owner: only an elevated key sees it.
  auto controller = f.session();
  // Puts the controller into the state without going through createSession, the step that ties a
  // session to the key that asked for it.
  f.state->flows().agent.replaceAgent(controller, controller->threadID);
  const std::string path = "/v1/agent/sessions/" + controller->threadID.uuidString();
  // Answered like an unknown id, although the session is there.
  EXPECT_EQ(f.send("GET", path, plainKey).status, 404);
  EXPECT_EQ(f.send("GET", path, elevatedKey).status, 200);
  // It has no feed of the bridge yet: a follower gets one "done" with its status.
  const auto events = f.send("GET", path + "/events", elevatedKey);
  EXPECT_EQ(frameTypes(events.body), (std::vector<std::string>{"done"})) << events.body;
  // The session has run no turn, and one that is not running is reported as finished.
  EXPECT_EQ(frameData(events.body).back()["status"], "finished");
}

TEST(HeadlessAgentBridge, AKeyWithoutElevationAsksSkipsAndStops) {
  BridgeFixture f;
  // The application approves by itself; a key without elevation still asks.
  f.settings.agentPermissionMode.set(Orvane::AgentPermissionMode::autoApprove);
  const fs::path folder = f.folder.path() / "shop";
  fs::create_directories(folder);
  auto& server = bridgeStandIn();
  // Two turns with a call and a closing text each. The second turn is stopped while its call
  // waits, so its text need not be asked for.
  server.replies({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"a"})"}}), scriptedText("Skipped."),
                  scriptedCalls({{"write_file", R"({"path":"b.txt","content":"b"})"}}), scriptedText("Stopped.")});
  const auto created =
      f.send("POST", "/v1/agent/sessions", plainKey,
             json{{"prompt", "Write a"}, {"project_path", folder.string()}, {"shell_mode", "allow_all"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
  // The request asked for "allow_all"; the answer reports the mode that applies to this key, so a
  // client can see that its wish was not granted.
  EXPECT_EQ(response.effectiveShellMode, "ask");
  EXPECT_EQ(response.canApprove, false);
  // The stored session keeps the application's setting all the same.
  const auto stored = f.store->activeSession(response.sessionID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->permissionMode, "auto");
  const std::string path = "/v1/agent/sessions/" + response.sessionID.uuidString();
  // The same identity the server gives plainKey, for calls made to the bridge directly.
  const APIServerKit::HeadlessAgentCaller owner{"P", false};
  // Used once for each turn. The session is looked up again at each try, and an approval counts
  // only when it is visible to its owner.
  auto waits = [&] {
    return f.pumpUntil([&] {
      const auto c = f.bridge->session(response.sessionID, owner);
      return c && c->pending().has_value();
    });
  };
  ASSERT_TRUE(waits());
  // Elevated or not, another key doesn't see the session.
  EXPECT_EQ(f.send("POST", path + "/approval", elevatedKey, R"({"decision":"approve"})").status, 404);
  // The backend itself refuses when it answers, as when an action began to
  // wait after the route had read a status without one.
  try {
    // Goes past the route and its own check. run() passes on what the task throws, so the refusal
    // arrives in the catch below; returning normally is the failure.
    f.run(f.bridge->decide(response.sessionID, "approve", owner));
    ADD_FAILURE() << "approved without elevation";
  } catch (const APIServerKit::HeadlessAgentError& e) {
    EXPECT_EQ(e, APIServerKit::HeadlessAgentError::approvalNotAllowed());
  }
  // A refusal must not use up the approval: the action still waits here and again after the 403
  // from the route, so the owner can still skip it.
  EXPECT_TRUE(f.bridge->session(response.sessionID, owner)->pending());
  const auto refused = f.send("POST", path + "/approval", plainKey, R"({"decision":"approve"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(f.bridge->session(response.sessionID, owner)->pending());
  // Skipping needs no elevation, and the decision is accepted with a capital letter.
  EXPECT_EQ(f.send("POST", path + "/approval", plainKey, R"({"decision":"Skip"})").status, 200);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.bridge->session(response.sessionID, owner)->isRunning(); }));
  EXPECT_FALSE(fs::exists(folder / "a.txt"));

  // A follow-up message after the turn is accepted; stopping it skips its
  // waiting approval and ends its stream with "done" and no error.
  EXPECT_EQ(f.send("POST", path + "/messages", plainKey, R"({"text":"Write b"})").status, 202);
  // The 202 only says that the message was taken. The turn reaches its approval later, so the test
  // waits again before it follows and stops it.
  ASSERT_TRUE(waits());
  auto eventsRequest = f.request("GET", path + "/events", plainKey);
  auto events = std::async(std::launch::async, [eventsRequest] { return http::Client().send(eventsRequest); });
  // The condition is never true, so this pumps for the full 200 ms and its result is of no
  // interest. It gives the follower time to connect before the session is stopped.
  f.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.send("DELETE", path, plainKey).status, 200);
  ASSERT_TRUE(f.pumpUntil([&] { return events.wait_for(0s) == std::future_status::ready; }));
  const auto body = events.get().body;
  EXPECT_EQ(frameTypes(body).back(), "done") << body;
  // Looks for the quoted word anywhere in the stream, so an error would be found as a frame's type
  // as well as a field's name.
  EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
}

TEST(HeadlessAgentBridge, AnAgentIsLookedUpInTheSessionsOwnProjectFolder) {
  BridgeFixture f;
  // The window shows another project, whose folder keeps an agent of its own.
  auto shown = f.session();
  // Makes the fixture's project the active one, so a lookup that wrongly used the window's project
  // would find window-helper.
  f.state->openSession(shown->threadID);
  const auto window = f.state->activeProject();
  ASSERT_TRUE(window);
  // The front matter holds only a description, so the agent's name comes from the file name. The
  // text after it is what the last check looks for in the model's request.
  auto writeAgent = [](const fs::path& root, const std::string& name) {
    fs::create_directories(root / ".agents" / "agents");
    std::ofstream(root / ".agents" / "agents" / (name + ".md")) << "---\ndescription: Helps.\n---\nHelp out.\n";
  };
  writeAgent(window->rootPath, "window-helper");
  const fs::path site = f.folder.path() / "site";
  writeAgent(site, "site-helper");

  // The agent does exist, but in the window's project. The 400 shows that the folder named in the
  // request is the one searched.
  const auto unknown =
      f.send("POST", "/v1/agent/sessions", plainKey,
             json{{"prompt", "x"}, {"project_path", site.string()}, {"agent", "window-helper"}}.dump());
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body)["error"]["message"], "No agent is called “window-helper”.");

  bridgeStandIn().replies({scriptedText("Helped.")});
  // The spaces around the name are deliberate: it is trimmed before the lookup, as the persona's
  // name below shows.
  const auto found = f.send("POST", "/v1/agent/sessions", plainKey,
                            json{{"prompt", "x"}, {"project_path", site.string()}, {"agent", " site-helper "}}.dump());
  ASSERT_EQ(found.status, 201) << found.body;
  const auto id = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(found.body).sessionID;
  const auto controller = f.bridge->session(id, {"P", false});
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->persona());
  EXPECT_EQ(controller->persona()->name, "site-helper");
  ASSERT_TRUE(f.pumpUntil([&] { return !controller->isRunning(); }));
  const auto requests = bridgeStandIn().chatRequests();
  // One request for both attempts, so the refused one was turned down before the model was asked.
  ASSERT_EQ(requests.size(), 1u);
  // The agent's instructions go into the first message of the conversation.
  EXPECT_NE(requests[0]["messages"][0]["content"].get<std::string>().find("Help out."), std::string::npos);
}

TEST(HeadlessAgentBridge, AFollowerJoiningMidTurnGetsTheKeptEventsThenTheLiveOnes) {
  BridgeFixture f;
  const fs::path folder = f.folder.path() / "mid";
  fs::create_directories(folder);
  // The figures agree with each other: 12 prompt tokens in 30 ms are 400 a second, and 4 predicted
  // tokens in 40 ms are 100 a second. Each reply that ends with them leads to one "metrics" event.
  const json timings = {{"prompt_n", 12},   {"prompt_ms", 30.0},    {"prompt_per_second", 400.0},
                        {"predicted_n", 4}, {"predicted_ms", 40.0}, {"predicted_per_second", 100.0}};
  // Sent raw as the first chunk of the first reply only, which is why "prefill" appears once in
  // the lists below although the model is asked twice.
  const json progress = {{"choices", json::array()},
                         {"prompt_progress", {{"total", 12}, {"cache", 0}, {"processed", 12}, {"time_ms", 30.0}}}};
  // The first request waits a little before its text, so that the first
  // follower is there from the start.
  bridgeStandIn().replies({AgentKitTurnTests::scriptedStream({{{"raw", progress.dump()}},
                                                              {{"pause_ms", 700}},
                                                              {{"content", "Writing it."}},
                                                              {{"tool",
                                                                {{"index", 0},
                                                                 {"id", "call_0"},
                                                                 {"name", "write_file"},
                                                                 {"arguments", R"({"path":"m.txt","content":"m"})"}}}},
                                                              {{"timings", timings}}},
                                                             "tool_calls"),
                           AgentKitTurnTests::scriptedStream({{{"content", "Written."}}, {{"timings", timings}}})});
  const auto created = f.send("POST", "/v1/agent/sessions", elevatedKey,
                              json{{"prompt", "Write m"}, {"project_path", folder.string()}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body).sessionID;
  const std::string path = "/v1/agent/sessions/" + id.uuidString();
  // Started without waiting for the answer, so that two streams can be open at once while this
  // thread goes on pumping.
  auto first = f.sendLater("GET", path + "/events", elevatedKey);
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto c = f.bridge->session(id, {"E", true});
    return c && c->pending().has_value();
  }));
  // Joins while the approval waits. The turn cannot move on until it is answered, so what has been
  // kept up to this point is the same in every run.
  auto second = f.sendLater("GET", path + "/events", elevatedKey);
  // The second follower is in before the approval is answered.
  ASSERT_TRUE(f.pumpUntil([&] {
    // Without this wait the approval could overtake the second request, and that follower would
    // join at a later point of the turn.
    const auto feed = f.bridge->feed(id);
    return feed && feed->followerCount() == 2;
  }));
  EXPECT_EQ(f.send("POST", path + "/approval", elevatedKey, R"({"decision":"approve"})").status, 200);
  const auto whole = frameTypes(f.await(first).body);
  const auto joined = frameTypes(f.await(second).body);

  // In the session's own order: the call is announced, then its approval
  // is asked for.
  const std::vector<std::string> expected = {"prefill",     "text", "metrics", "tool", "approval_needed",
                                             "tool_result", "text", "metrics", "done"};
  // The first reply gives the events from "prefill" to "approval_needed"; the approval lets the
  // tool run, and the second reply gives the last text and metrics before "done".
  EXPECT_EQ(whole, expected);
  // The late one: the kept events of the turn so far, without its text, then
  // everything after the approval.
  const std::vector<std::string> late = {"prefill",     "metrics", "tool",    "approval_needed",
                                         "tool_result", "text",    "metrics", "done"};
  // Eight of the nine events: the text "Writing it." was sent before this follower joined and is
  // not repeated, while "Written." came afterwards and reaches it live.
  EXPECT_EQ(joined, late);
  EXPECT_TRUE(fs::exists(folder / "m.txt"));
}

namespace {

// The bridge behind the routes, with each decision held until the test lets
// it through: the gap between the route's status read and the decision.
class HeldDecisionBackend : public APIServerKit::HeadlessAgentBackend {
 public:
  using UUID = OrvaneCore::UUID;
  using Caller = APIServerKit::HeadlessAgentCaller;
  explicit HeldDecisionBackend(std::shared_ptr<Orvane::HeadlessAgentBridge> bridge) : bridge_(std::move(bridge)) {}

  // Set when a decision has arrived, and release is what it then waits for. A promise can be
  // fulfilled once and gives out its future once, so one object can hold a single decision; a
  // second would throw std::future_error.
  std::promise<void> reached;
  std::promise<void> release;

  conc::Task<SessionResponse> createSession(CreateSessionRequest request, std::string shellMode,
                                            Caller caller) override {
    return bridge_->createSession(std::move(request), std::move(shellMode), std::move(caller));
  }
  conc::Task<std::optional<SessionStatus>> status(UUID id, Caller caller) override {
    return bridge_->status(id, std::move(caller));
  }
  conc::Task<void> sendMessage(UUID id, std::string text, Caller caller) override {
    return bridge_->sendMessage(id, std::move(text), std::move(caller));
  }
  // Not a coroutine: it blocks in the call itself, before the bridge has been asked for its task.
  // It must therefore be called away from the thread that pumps the main executor, or the test
  // could not get as far as releasing it.
  conc::Task<void> decide(UUID id, std::string decision, Caller caller) override {
    reached.set_value();
    release.get_future().wait();
    return bridge_->decide(id, std::move(decision), std::move(caller));
  }
  conc::Task<void> stop(UUID id, Caller caller) override { return bridge_->stop(id, std::move(caller)); }
  conc::Task<std::vector<Project>> projects() override { return bridge_->projects(); }
  conc::Task<std::optional<EventStream>> events(UUID id, Caller caller) override {
    return bridge_->events(id, std::move(caller));
  }

 private:
  std::shared_ptr<Orvane::HeadlessAgentBridge> bridge_;
};

}  // namespace

TEST(HeadlessAgentBridge, AnApprovalThatBeganToWaitAfterTheRoutesCheckIsRefusedWithoutElevation) {
  BridgeFixture f;
  auto held = std::make_shared<HeldDecisionBackend>(f.bridge);
  // Replaces the fixture's server before the session is created. The sessions still live in the
  // bridge behind the held backend, so the test can watch them there directly.
  f.startServer(held);
  const fs::path folder = f.folder.path() / "race";
  fs::create_directories(folder);
  // The model takes a moment before its call, so the route's status read
  // finds nothing waiting.
  bridgeStandIn().replies({AgentKitTurnTests::scriptedStream({{{"pause_ms", 800}},
                                                              {{"tool",
                                                                {{"index", 0},
                                                                 {"id", "call_0"},
                                                                 {"name", "write_file"},
                                                                 {"arguments", R"({"path":"r.txt","content":"r"})"}}}}},
                                                             "tool_calls"),
                           scriptedText("Skipped.")});
  const auto created = f.send("POST", "/v1/agent/sessions", plainKey,
                              json{{"prompt", "Write r"}, {"project_path", folder.string()}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body).sessionID;
  const std::string path = "/v1/agent/sessions/" + id.uuidString();
  const APIServerKit::HeadlessAgentCaller owner{"P", false};

  // Sent while the model pauses for 800 ms. It is not awaited yet, because it cannot be answered
  // before release is set.
  auto approving = f.sendLater("POST", path + "/approval", plainKey, R"({"decision":"approve"})");
  auto reached = held->reached.get_future();
  // Once this is ready, the route has finished its own check and handed the decision on.
  ASSERT_TRUE(f.pumpUntil([&] { return reached.wait_for(0s) == std::future_status::ready; }));
  // Confirms the order that the test depends on. Had the action been waiting already, the route
  // could have refused by itself and the bridge's check would not have been tried.
  ASSERT_FALSE(f.bridge->session(id, owner)->pending()) << "the route read its status before the action waited";
  // The action begins to wait while the decision is held. Releasing it before this point would let
  // the bridge decide with nothing pending.
  ASSERT_TRUE(f.pumpUntil([&] { return f.bridge->session(id, owner)->pending().has_value(); }));
  held->release.set_value();
  const auto refused = f.await(approving);
  // The client gets the same status, code and message wherever the refusal was made, so it need
  // not know about the gap.
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error"]["code"], "approval_not_allowed");
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], std::string(APIServerKit::approvalNotAllowedMessage));
  EXPECT_TRUE(f.bridge->session(id, owner)->pending()) << "the action still waits";

  // The held backend has used up its promises, so the next decision needs the plain bridge. The
  // session belongs to the bridge and goes on waiting across the change of server.
  f.startServer(f.bridge);
  EXPECT_EQ(f.send("POST", path + "/approval", plainKey, R"({"decision":"skip"})").status, 200);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.bridge->session(id, owner)->isRunning(); }));
  EXPECT_FALSE(fs::exists(folder / "r.txt"));
}
