// The agent-session routes on a real server on 127.0.0.1, over a scripted
// backend held in memory: the caller check, bodies, cursors, identifiers,
// decisions and the event stream.
#include <APIServerKit/agent/HeadlessAgentBackend.hpp>
#include <APIServerKit/agent/HeadlessAgentJSON.hpp>
#include <APIServerKit/agent/HeadlessAgentRoutes.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <http/Client.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace APIServerKit;
using namespace APIServerKit::HeadlessAgentAPI;
using namespace std::chrono_literals;
using nlohmann::json;
using OrvaneCore::UUID;

namespace {

const std::string elevatedKey = "orvane-elevated";
const std::string plainKey = "orvane-plain";

// Sessions in memory; records what reached it.
class ScriptedBackend : public HeadlessAgentBackend {
 public:
  // Guards the sessions, the call list and held, which the server's work and the test's thread
  // share. It isn't recursive: add() and note() take it themselves, so they must be called without
  // it held.
  std::mutex mutex;
  std::map<UUID, SessionStatus> sessions;
  // One line per recorded call, in order of arrival. Tests compare the whole list, so a request
  // that should have been stopped earlier shows up as an extra line.
  std::vector<std::string> calls;
  // Like streams and hold, this is set by a test before it sends the request that reads it.
  std::vector<ProgressEvent> script;  // what each events() stream yields
  bool streams = true;
  // Set: events() hands its stream's producer here instead of the script.
  std::optional<EventStream::Continuation> held;
  bool hold = false;

  // Makes a session with messages m0, m1 and so on. A pending one also gets an action waiting for
  // approval, which decide() needs in order to succeed.
  UUID add(std::size_t messages, bool pending = false) {
    std::lock_guard lock(mutex);
    SessionStatus s;
    s.sessionID = UUID::random();
    s.status = pending ? "awaiting_approval" : "finished";
    for (std::size_t i = 0; i < messages; ++i) s.messages.push_back({"user", "m" + std::to_string(i), {}, {}, {}});
    if (pending) s.pendingApproval = PendingApproval{"c1", "command", "ls (in /p)"};
    s.nextCursor = 1234;  // the route replaces it
    sessions[s.sessionID] = s;
    return s.sessionID;
  }
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  conc::Task<SessionResponse> createSession(CreateSessionRequest request, std::string shellMode,
                                            HeadlessAgentCaller caller) override {
    // The prompt is recorded untrimmed between single spaces, so a prompt with blanks around it
    // shows as double spaces in the list.
    note("create " + request.prompt + " " + shellMode + " " + caller.apiKeyID);
    const UUID id = add(0);
    // The backend reports the reverse of the caller's elevation. A correct can_approve at the
    // client therefore shows that the route sets the value itself.
    co_return SessionResponse{id, "running", shellMode, !caller.elevated, "m"};
  }
  conc::Task<std::optional<SessionStatus>> status(UUID id, HeadlessAgentCaller) override {
    // Nothing is awaited while the lock is held, so it is released on the thread that took it.
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) co_return std::nullopt;
    co_return it->second;
  }
  conc::Task<void> sendMessage(UUID, std::string text, HeadlessAgentCaller) override {
    note("message " + text);
    co_return;
  }
  conc::Task<void> decide(UUID id, std::string decision, HeadlessAgentCaller) override {
    // Noted before the check below, so a decision that ends in noPendingApproval is in the list
    // too. It also has to come before the lock, which note() takes itself.
    note("decide " + decision);
    std::lock_guard lock(mutex);
    if (!sessions[id].pendingApproval) throw HeadlessAgentError::noPendingApproval();
    sessions[id].pendingApproval.reset();
    co_return;
  }
  conc::Task<void> stop(UUID, HeadlessAgentCaller) override {
    note("stop");
    co_return;
  }
  conc::Task<std::vector<Project>> projects() override { co_return std::vector<Project>{{UUID::random(), "Site"}}; }
  // Has three outcomes: no stream at all, a stream whose producer is kept for the test to feed, or
  // one that already holds the whole script and is finished before the route reads it.
  conc::Task<std::optional<EventStream>> events(UUID, HeadlessAgentCaller) override {
    if (!streams) co_return std::nullopt;
    auto [stream, continuation] = EventStream::make();
    if (hold) {
      std::lock_guard lock(mutex);
      held = continuation;
      // The stream is a structured binding, which a return doesn't move by itself, hence the
      // explicit std::move.
      co_return std::move(stream);
    }
    for (const auto& e : script) continuation.yield(e);
    continuation.finish();
    co_return std::move(stream);
  }
};

// Keeps the hash of the key, not the key, as a stored record would. The id doubles as the name,
// and it is the id that the elevated list refers to.
APIKeyRecord keyRecord(const std::string& id, const std::string& key) {
  APIKeyRecord r;
  r.id = id;
  r.name = id;
  r.hash = APIKeyStore::hashKey(key);
  return r;
}

// A running server with its settings and backend. The server is declared after the settings, the
// mutex and the backend, so it is destroyed before them; its settings callback reads them through
// this until then.
struct AgentServer {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::mutex mutex;
  ServerSettings settings;
  std::unique_ptr<APIServer> server;
  std::int64_t port = 0;

  explicit AgentServer(APIServer::Timeouts timeouts = {}) {
    // Port 0 lets the system pick a free one. start() returns the real number, which send() puts
    // in the address.
    settings.port = 0;
    settings.headlessAgentEnabled = true;
    settings.headlessElevatedKeyIDs = {"E"};
    RouteEnvironment e;
    // The server gets a copy taken under the lock, so a test can alter the settings while the
    // server is running and later requests see the change.
    e.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    e.keys = [] { return std::vector<APIKeyRecord>{keyRecord("E", elevatedKey), keyRecord("P", plainKey)}; };
    e.headlessAgent = backend;
    server = std::make_unique<APIServer>(e, ServerObservers{}, std::nullopt, timeouts);
    port = server->start();
  }

  // Runs f with the lock held, so f must not call change() again.
  void change(const std::function<void(ServerSettings&)>& f) {
    std::lock_guard lock(mutex);
    f(settings);
  }

  http::ClientResponse send(const std::string& method, const std::string& path, std::optional<std::string> key,
                            std::string body = {}) {
    http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    // Without a key the header is left out altogether, which is a different case from sending a
    // wrong key.
    if (key) r.headers.add("Authorization", "Bearer " + *key);
    if (method == "POST") r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    r.timeout = 20s;
    return http::Client().send(r);
  }
};

json errorOf(const http::ClientResponse& r) { return json::parse(r.body)["error"]; }

std::string sessionPath(const UUID& id) { return "/v1/agent/sessions/" + id.uuidString(); }

}  // namespace

TEST(HeadlessAgentRoutes, AgentAPIOffAnswersLikeAnUnknownPath) {
  AgentServer s;
  s.change([](ServerSettings& settings) { settings.headlessAgentEnabled = false; });
  // No key, a valid key and a wrong key must get the same answer, so that a caller can't tell that
  // the agent API exists but is off.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional(plainKey), std::optional<std::string>("orvane-wrong")})
    for (int i = 0; i < 20; ++i) {
      const auto r = s.send("GET", "/v1/agent/projects", key);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(errorOf(r)["message"], "Unknown route GET /v1/agent/projects.");
    }
  // None of those sixty requests counted as a failed key.
  s.change([](ServerSettings& settings) { settings.headlessAgentEnabled = true; });
  // Forty of the sixty requests had no key or a wrong one. Counted against an allowance of thirty,
  // they would have made this a 429 and not a 401.
  EXPECT_EQ(s.send("GET", "/v1/agent/projects", "orvane-wrong").status, 401);
}

// Coming from the loopback address doesn't replace a key, and a missing key gets the same message
// and code as a wrong one.
TEST(HeadlessAgentRoutes, KeysOnLoopbackAndTheFailureLimit) {
  AgentServer s;
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("bad")}) {
    const auto r = s.send("GET", "/v1/agent/projects", key);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r)["message"], HeadlessAgentRoutes::missingKeyMessage);
    EXPECT_EQ(errorOf(r)["code"], "invalid_api_key");
  }
  // This success stands between the failures. It neither uses up the allowance nor resets the
  // count, as the sum below shows.
  const auto ok = s.send("GET", "/v1/agent/projects", plainKey);
  EXPECT_EQ(ok.status, 200);
  const auto list = json::parse(ok.body);
  EXPECT_EQ(list["object"], "list");
  EXPECT_EQ(list["data"][0]["name"], "Site");

  // Two failures above; 28 more fill the allowance, the 31st is refused.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(s.send("GET", "/v1/agent/projects", "bad").status, 401) << i;
  // Had the success above cleared the two earlier failures, this would be the 29th and still get a
  // 401.
  const auto limited = s.send("GET", "/v1/agent/projects", "bad");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(errorOf(limited)["code"], "rate_limit_exceeded");
  EXPECT_TRUE(limited.header("Retry-After"));
}

TEST(HeadlessAgentRoutes, CreateChecksBodyAndSetsCanApprove) {
  AgentServer s;
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // An empty project_path counts as not sent, and a prompt made of blanks and line breaks counts
  // as empty.
  const std::vector<Case> cases = {
      {R"({"prompt":"  \n ","project_path":"/p"})", 400,
       "`prompt` (or a `user` message in `messages`) must not be empty."},
      {R"({"prompt":"hi","project_path":""})", 400, "Send `project_id` or `project_path`."},
      {R"({"prompt":"hi"})", 400, "Send `project_id` or `project_path`."},
  };
  for (const auto& c : cases) {
    const auto r = s.send("POST", "/v1/agent/sessions", plainKey, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r)["message"], c.message);
    EXPECT_TRUE(errorOf(r)["code"].is_null());
  }
  const auto broken = s.send("POST", "/v1/agent/sessions", plainKey, R"({"prompt":)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(errorOf(broken)["message"].get<std::string>().starts_with("Invalid JSON body: ")) << broken.body;
  EXPECT_EQ(s.send("POST", "/v1/agent/sessions", plainKey, "").status, 400);
  // None of the refused bodies, broken JSON and empty body included, may have reached the backend.
  EXPECT_TRUE(s.backend->calls.empty());

  const auto plain = s.send("POST", "/v1/agent/sessions", plainKey,
                            R"({"prompt":" hi ","project_path":"  ","shell_mode":"allow_all"})");
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(json::parse(plain.body)["can_approve"], false);
  const auto elevated = s.send("POST", "/v1/agent/sessions", elevatedKey,
                               R"({"prompt":"hi","project_path":"/p","shell_mode":"ALLOW_ALL"})");
  EXPECT_EQ(elevated.status, 201);
  EXPECT_EQ(json::parse(elevated.body)["can_approve"], true);
  // The plain key asked for allow_all and got ask; the elevated one kept it, in lower case. The
  // double spaces show that the prompt is trimmed for the emptiness check but passed on as sent.
  EXPECT_EQ(s.backend->calls, (std::vector<std::string>{"create  hi  ask P", "create hi allow_all E"}));
}

TEST(HeadlessAgentRoutes, CursorAndIdentifier) {
  AgentServer s;
  const UUID id = s.backend->add(5);
  struct Case {
    std::string query;
    int status;
    std::size_t messages;
  };
  // The sequence %2B3 decodes to +3 and reads as 3, and -0 reads as 0. A blank before the digit is
  // refused, and so is a number too large for 64 bits, which isn't clamped. The route refuses -1,
  // although page() on its own would take it.
  const std::vector<Case> cases = {
      {"", 200, 5},
      {"?after=3", 200, 2},
      {"?after=%2B3", 200, 2},
      {"?after=-0", 200, 5},
      {"?after=9", 200, 0},
      {"?after=abc", 400, 0},
      {"?after=", 400, 0},
      {"?after=-1", 400, 0},
      {"?after=1.5", 400, 0},
      {"?after=%203", 400, 0},
      {"?after=99999999999999999999", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = s.send("GET", sessionPath(id) + c.query, plainKey);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["messages"].size(), c.messages);
      // The backend stored 1234. The client must see 5, the number of messages, whatever the
      // cursor was.
      EXPECT_EQ(json::parse(r.body)["next_cursor"], 5);
    } else {
      EXPECT_EQ(errorOf(r)["message"], "`after` must be a non-negative integer (a `next_cursor` value).");
    }
  }
  // The cursor is checked before the identifier.
  EXPECT_EQ(s.send("GET", sessionPath(UUID::random()) + "?after=x", plainKey).status, 400);
  for (const std::string& path : {sessionPath(UUID::random()), std::string("/v1/agent/sessions/not-a-uuid"),
                                  std::string("/v1/agent/sessions/not-a-uuid/events")}) {
    const auto r = s.send("GET", path, plainKey);
    // An identifier that can't be read gets the same answer as a well-formed one that isn't known.
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(errorOf(r)["code"], "session_not_found");
    EXPECT_EQ(errorOf(r)["message"], "No such agent session.");
  }
  // Lower-case identifiers are read too.
  EXPECT_EQ(s.send("GET", "/v1/agent/sessions/" + id.lowercaseString(), plainKey).status, 200);
}

// One session with a waiting action is used throughout. The order matters, because the approval in
// the middle clears the action and changes what later decisions get.
TEST(HeadlessAgentRoutes, MessagesDecisionsAndStop) {
  AgentServer s;
  const UUID id = s.backend->add(2, true);
  EXPECT_EQ(s.send("POST", sessionPath(id) + "/messages", plainKey, R"({"text":"   "})").status, 400);
  const auto sent = s.send("POST", sessionPath(id) + "/messages", plainKey, R"({"text":"  go\n"})");
  EXPECT_EQ(sent.status, 202);
  // The reply is the session's state after the call. This backend just notes the text, so the
  // count stays at 2.
  EXPECT_EQ(json::parse(sent.body)["next_cursor"], 2);
  EXPECT_EQ(json::parse(sent.body)["messages"].size(), 2u);
  // The route finds out that the session is unknown before it passes the text on, so x is missing
  // from the call list at the end.
  EXPECT_EQ(s.send("POST", sessionPath(UUID::random()) + "/messages", plainKey, R"({"text":"x"})").status, 404);

  EXPECT_EQ(s.send("POST", sessionPath(id) + "/approval", plainKey, R"({"decision":"maybe"})").status, 400);
  // Approving from a key without elevation while an action waits.
  const auto refused = s.send("POST", sessionPath(id) + "/approval", plainKey, R"({"decision":"APPROVE"})");
  // The route refuses this itself, so it leaves no line in the call list. The decision is matched
  // without regard to case.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused)["code"], "approval_not_allowed");
  EXPECT_EQ(errorOf(refused)["message"], approvalNotAllowedMessage);
  const auto approved = s.send("POST", sessionPath(id) + "/approval", elevatedKey, R"({"decision":"APPROVE"})");
  EXPECT_EQ(approved.status, 200);
  EXPECT_FALSE(json::parse(approved.body).contains("pending_approval"));
  // Nothing waits now: the backend's own answer, for both kinds of key.
  const auto nothing = s.send("POST", sessionPath(id) + "/approval", plainKey, R"({"decision":"approve"})");
  // The same key and decision got a 403 while an action was waiting. With nothing to approve, the
  // request goes through to the backend, which answers 409.
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(errorOf(nothing)["code"], "no_pending_approval");
  EXPECT_EQ(s.send("POST", sessionPath(id) + "/approval", plainKey, R"({"decision":"Skip"})").status, 409);

  EXPECT_EQ(s.send("DELETE", sessionPath(id), plainKey).status, 200);
  EXPECT_EQ(s.send("DELETE", sessionPath(UUID::random()), plainKey).status, 404);
  // Five calls got through. The blank text, the unknown sessions, the decision maybe and the
  // refused approval are absent. The message keeps its blanks and line break, and the decisions
  // arrive in lower case.
  EXPECT_EQ(s.backend->calls,
            (std::vector<std::string>{"message   go\n", "decide approve", "decide approve", "decide skip", "stop"}));
}

TEST(HeadlessAgentRoutes, EventStreamEndsAfterDone) {
  AgentServer s;
  const UUID id = s.backend->add(0);
  s.backend->script = {ProgressEvent::textEvent("a"), ProgressEvent::textEvent("b"),
                       ProgressEvent::doneEvent("finished"), ProgressEvent::textEvent("after")};
  const auto r = s.send("GET", sessionPath(id) + "/events", plainKey);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  // Each event is a name line, a data line and a blank line. The scripted event after done is
  // missing, because the route ends the stream at done and doesn't wait for the producer's end.
  EXPECT_EQ(r.body,
            "event: text\ndata: {\"text\":\"a\",\"type\":\"text\"}\n\n"
            "event: text\ndata: {\"text\":\"b\",\"type\":\"text\"}\n\n"
            "event: done\ndata: {\"status\":\"finished\",\"type\":\"done\"}\n\n");

  s.backend->streams = false;
  const auto none = s.send("GET", sessionPath(id) + "/events", plainKey);
  EXPECT_EQ(none.status, 404);
  // The session exists here, so this code must differ from session_not_found, which the last check
  // expects for an unknown one.
  EXPECT_EQ(errorOf(none)["code"], "events_unavailable");
  EXPECT_EQ(errorOf(none)["message"], "This server doesn't stream agent events.");
  // An unknown session is answered as such, streaming or not.
  EXPECT_EQ(errorOf(s.send("GET", sessionPath(UUID::random()) + "/events", plainKey))["code"], "session_not_found");
}

TEST(HeadlessAgentRoutes, BodyOverTheLimitIs413) {
  AgentServer s;
  const UUID id = s.backend->add(0);
  // One byte over the limit and nothing but blanks. The answer must be 413, so the size has to be
  // judged before the text is read as JSON, which would give a 400.
  const std::string huge(APIRequestContext::maxUploadBytes + 1, ' ');
  const auto r = s.send("POST", sessionPath(id) + "/messages", plainKey, huge);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(errorOf(r)["message"], "The request body is larger than 32 MB.");
}

TEST(HeadlessAgentRoutes, ASilentEventStreamOutlastsTheConnectionLimits) {
  // Both limits are cut to 200 ms, so the silence of 1500 ms below is more than seven times as
  // long.
  AgentServer s(APIServer::Timeouts{200ms, 200ms});
  const UUID id = s.backend->add(0);
  // Must be set before the request goes out, or events() would play the empty script and end at
  // once.
  s.backend->hold = true;
  // send() returns when the stream has ended, so it needs a thread of its own while this one feeds
  // the stream. The future is declared after the server and goes first: if a check fails below, it
  // waits for the request before the server is torn down.
  auto reply = std::async(std::launch::async, [&] { return s.send("GET", sessionPath(id) + "/events", plainKey); });
  // Silent for several times the header and body limits.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(s.backend->mutex);
    ASSERT_TRUE(s.backend->held);
    // finish() isn't called on the producer, so it is the done event alone that completes the
    // reply.
    s.backend->held->yield(ProgressEvent::doneEvent("finished"));
  }
  const auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "event: done\ndata: {\"status\":\"finished\",\"type\":\"done\"}\n\n");
}
