// Sessions driven through the local server's agent API end to end: the real
// server on 127.0.0.1 with the bridge over the application state, a loaded
// model served by the llama-server stand-in with scripted replies, and a
// client reading the event stream while the test thread drives the main
// executor.
#include <Orvane/headless/HeadlessAgentBridge.hpp>

#include <APIServerKit/agent/HeadlessAgentJSON.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <future>

#include "../AgentKit/session/ScriptedLlamaServer.hpp"
#include "AgentTurnFixture.hpp"

using namespace APIServerKit::HeadlessAgentAPI;
using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedText;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

AgentKitTurnTests::ScriptedLlamaServer& bridgeStandIn() {
  static AgentKitTurnTests::ScriptedLlamaServer server;
  return server;
}

const std::string elevatedKey = "orvane-elevated";
const std::string plainKey = "orvane-plain";
const std::string otherKey = "orvane-other";

// The record carries the hash of the key, while requests send the key itself as a bearer token.
// The ID doubles as the name and is what the elevated list and session ownership refer to.
APIServerKit::APIKeyRecord keyRecord(const std::string& id, const std::string& key) {
  APIServerKit::APIKeyRecord r;
  r.id = id;
  r.name = id;
  r.hash = APIServerKit::APIKeyStore::hashKey(key);
  return r;
}

struct BridgeFixture : agentturntest::TurnFixture {
  std::shared_ptr<Orvane::HeadlessAgentBridge> bridge = std::make_shared<Orvane::HeadlessAgentBridge>(main);
  std::unique_ptr<APIServerKit::APIServer> server;
  std::int64_t port = 0;

  BridgeFixture() {
    addModel("tiny", "Tiny Coder", true);
    EngineKit::LoadedModel served;
    served.request.modelID = OrvaneCore::OrvaneModelID("tiny");
    served.request.contextLength = 8192;
    served.engine.id = OrvaneCore::EngineID::llamaCpp;
    served.engine.version = "b12451";
    served.port = bridgeStandIn().port();
    state->models.loadedModels.set({served});
    // Under "ask" a file write waits for a decision, which the approval tests rely on.
    settings.agentPermissionMode.set(Orvane::AgentPermissionMode::ask);
    bridge->attach(state);

    APIServerKit::ServerSettings s;
    // Port 0 lets the system pick a free port. The real one comes back from start() and goes into
    // the URLs of request().
    s.port = 0;
    s.headlessAgentEnabled = true;
    // Elevation goes by record ID: "E" has it, "P" and "O" are ordinary keys.
    s.headlessElevatedKeyIDs = {"E"};
    APIServerKit::RouteEnvironment e;
    // Captured by value, because `s` ends with the constructor while the server goes on calling
    // this.
    e.settings = [s] { return s; };
    e.keys = [] {
      return std::vector<APIServerKit::APIKeyRecord>{keyRecord("E", elevatedKey), keyRecord("P", plainKey),
                                                     keyRecord("O", otherKey)};
    };
    e.headlessAgent = bridge;
    server = std::make_unique<APIServerKit::APIServer>(e, APIServerKit::ServerObservers{}, std::nullopt);
    port = server->start();
  }
  // Controllers of sessions created over HTTP join the inherited list, which outlives this body
  // because the base is destroyed later. The server is stopped before the bridge and the state go
  // away.
  ~BridgeFixture() {
    for (const auto& [id, controller] : state->agents.agents()) controllers.push_back(controller);
    server->stop();
  }

  // Builds the request without sending it, so a test can run a long one, such as an event stream,
  // on its own thread. The timeout has to cover a whole turn, since a stream's reply is complete
  // when the turn ends.
  http::ClientRequest request(const std::string& method, const std::string& path, const std::string& key,
                              std::string body = {}) const {
    http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers.add("Authorization", "Bearer " + key);
    if (method == "POST") r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    r.timeout = 60s;
    return r;
  }
  // Sends on another thread while this one drives the main executor.
  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& key,
                            std::string body = {}) {
    auto r = request(method, path, key, std::move(body));
    // The explicit async policy matters: a deferred task would never report ready to the polling
    // below. The zero wait checks without blocking, so the main executor keeps running the work
    // the reply depends on.
    auto reply = std::async(std::launch::async, [r] { return http::Client().send(r); });
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
  }
};

// Takes the rest of the line after each "event: ", which is 7 characters long. For "event: tool\n"
// at 0 the line ends at 11, so substr(7, 4) gives "tool". A body without events gives an empty
// list.
std::vector<std::string> frameTypes(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("event: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    out.push_back(body.substr(at + 7, end - at - 7));
    at = end;
  }
  return out;
}

}  // namespace

TEST(HeadlessAgentBridge, ASessionByPathRunsItsTurnWithAnApprovalOverTheEventStream) {
  BridgeFixture f;
  const fs::path folder = f.folder.path() / "site";
  fs::create_directories(folder);
  // One turn takes two replies: the first asks for the file write, the second ends the turn once
  // the tool's result has gone back.
  bridgeStandIn().replies(
      {scriptedCalls({{"write_file", R"({"path":"notes.txt","content":"hi"})"}}), scriptedText("Done.")});

  const auto created = f.send("POST", "/v1/agent/sessions", elevatedKey,
                              json{{"prompt", "Write notes"}, {"project_path", folder.string()}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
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
  // Not sent with send(), which would wait for the reply: the stream stays open until the turn
  // ends, and the turn can't end before the approval below.
  auto events = std::async(std::launch::async, [eventsRequest] { return http::Client().send(eventsRequest); });
  ASSERT_TRUE(f.pumpUntil([&] {
    // The caller is given as key ID and elevation, matching what the server derives from the
    // elevated key. The session is looked up anew on each pass, and a null result counts as not
    // yet waiting.
    const auto c = f.bridge->session(response.sessionID, {"E", true});
    return c && c->pending().has_value();
  }));

  // Hidden from every other key, elevated or not.
  EXPECT_EQ(f.send("GET", path, otherKey).status, 404);
  const auto waiting = json::parse(f.send("GET", path, elevatedKey).body);
  EXPECT_EQ(waiting["status"], "awaiting_approval");
  EXPECT_EQ(waiting["pending_approval"]["kind"], "file_change");
  // A follow-up message while the turn runs is refused as busy.
  const auto busy = f.send("POST", path + "/messages", elevatedKey, R"({"text":"more"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body)["error"]["code"], "session_busy");

  const auto approved = f.send("POST", path + "/approval", elevatedKey, R"({"decision":"approve"})");
  EXPECT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(f.pumpUntil([&] { return events.wait_for(0s) == std::future_status::ready; }));
  const auto stream = events.get();
  EXPECT_EQ(stream.status, 200);
  const auto kinds = frameTypes(stream.body);
  ASSERT_FALSE(kinds.empty()) << stream.body;
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_NE(std::ranges::find(kinds, "tool"), kinds.end()) << stream.body;
  // The stream may be joined before or after the write began to wait, and the event is expected
  // either way.
  EXPECT_NE(std::ranges::find(kinds, "approval_needed"), kinds.end()) << stream.body;
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));

  // After the turn: the status lists the tool result, and a late follower
  // gets one "done".
  ASSERT_TRUE(f.pumpUntil([&] {
    // Waits for the controller itself as well as the stream, so that the status read next is that
    // of an ended turn.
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
    // Left empty where the status alone is checked.
    std::string message;
  };
  const std::string home = f.state->homeFolder.string();
  const std::vector<Case> cases = {
      {json{{"prompt", "x"}, {"project_path", (f.folder.path() / "missing").string()}}.dump(), 400,
       "No folder exists at " + (f.folder.path() / "missing").string() + "."},
      {json{{"prompt", "x"}, {"project_id", OrvaneCore::UUID::random().uuidString()}}.dump(), 404, "No such project."},
      {json{{"prompt", "x"}, {"project_path", home}}.dump(), 400, ""},
  };
  for (const auto& c : cases) {
    const auto r = f.send("POST", "/v1/agent/sessions", plainKey, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message);
    }
  }
  // The match ignores case and covers folders below the hidden one. In the next check ".git" lies
  // under "code", not directly under home, so it doesn't count. Home itself isn't hidden either,
  // although the last case above shows it refused as a project.
  EXPECT_TRUE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home + "/.SSH/keys", home));
  EXPECT_FALSE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home + "/code/.git", home));
  EXPECT_FALSE(Orvane::HeadlessAgentBridge::isHiddenHomeFolder(home, home));

  // A session of the window has no owner: only an elevated key sees it.
  auto controller = f.session();
  // Puts the controller into the state directly, not through the create route, so no key is
  // recorded as its owner. Its thread ID serves as the session ID in the path.
  f.state->replaceAgent(controller, controller->threadID);
  const std::string path = "/v1/agent/sessions/" + controller->threadID.uuidString();
  EXPECT_EQ(f.send("GET", path, plainKey).status, 404);
  EXPECT_EQ(f.send("GET", path, elevatedKey).status, 200);
}

TEST(HeadlessAgentBridge, AKeyWithoutElevationAsksSkipsAndStops) {
  BridgeFixture f;
  // The application approves by itself; a key without elevation still asks.
  f.settings.agentPermissionMode.set(Orvane::AgentPermissionMode::autoApprove);
  const fs::path folder = f.folder.path() / "shop";
  fs::create_directories(folder);
  auto& server = bridgeStandIn();
  // Two replies for each of two turns. Neither write is approved, so neither file may appear.
  server.replies({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"a"})"}}), scriptedText("Skipped."),
                  scriptedCalls({{"write_file", R"({"path":"b.txt","content":"b"})"}}), scriptedText("Stopped.")});
  const auto created =
      f.send("POST", "/v1/agent/sessions", plainKey,
             json{{"prompt", "Write a"}, {"project_path", folder.string()}, {"shell_mode", "allow_all"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
  // The request asked for "allow_all", but the key's lack of elevation brings the mode down to
  // "ask".
  EXPECT_EQ(response.effectiveShellMode, "ask");
  EXPECT_EQ(response.canApprove, false);
  const std::string path = "/v1/agent/sessions/" + response.sessionID.uuidString();
  const APIServerKit::HeadlessAgentCaller owner{"P", false};
  // Used for both turns: true once the session has an action waiting, false if the pump's limit
  // passes first.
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
    // Calls the bridge directly, past the route's own check. The failure line is reached if no
    // error comes out of run().
    f.run(f.bridge->decide(response.sessionID, "approve", owner));
    ADD_FAILURE() << "approved without elevation";
  } catch (const APIServerKit::HeadlessAgentError& e) {
    EXPECT_EQ(e, APIServerKit::HeadlessAgentError::approvalNotAllowed());
  }
  EXPECT_TRUE(f.bridge->session(response.sessionID, owner)->pending());
  // The owner gets 403, whereas another key got 404 above. After either refusal the action must
  // still be waiting, or the skip below would have nothing to decide.
  const auto refused = f.send("POST", path + "/approval", plainKey, R"({"decision":"approve"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(f.bridge->session(response.sessionID, owner)->pending());
  // Skipping needs no elevation, and the capital letter shows that the decision is read regardless
  // of case.
  EXPECT_EQ(f.send("POST", path + "/approval", plainKey, R"({"decision":"Skip"})").status, 200);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.bridge->session(response.sessionID, owner)->isRunning(); }));
  EXPECT_FALSE(fs::exists(folder / "a.txt"));

  // A follow-up message after the turn is accepted; stopping it skips its
  // waiting approval and ends its stream with "done" and no error.
  EXPECT_EQ(f.send("POST", path + "/messages", plainKey, R"({"text":"Write b"})").status, 202);
  ASSERT_TRUE(waits());
  auto eventsRequest = f.request("GET", path + "/events", plainKey);
  auto events = std::async(std::launch::async, [eventsRequest] { return http::Client().send(eventsRequest); });
  // The predicate never holds, so this pumps for the full 200 ms and its false result is ignored.
  // It gives the stream's thread time to connect before the session is stopped.
  f.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.send("DELETE", path, plainKey).status, 200);
  ASSERT_TRUE(f.pumpUntil([&] { return events.wait_for(0s) == std::future_status::ready; }));
  const auto body = events.get().body;
  EXPECT_EQ(frameTypes(body).back(), "done") << body;
  // Searches the whole body, data included, for the quoted word, so an error reported within
  // another event would be found too.
  EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
}
