// The OpenAI chat and text completions routes over real HTTP: the llama-server
// stand-in behind the real engine manager, the server assembled as the
// application assembles it.
#include "DialectFixture.hpp"

#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <gmock/gmock.h>

namespace DialectTests {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A minimal valid chat request that the tests copy and then alter. The explicit `json::array`
// keeps the message list an array, since nested braces of string-keyed pairs can otherwise turn
// into an object.
json userChat(const std::string& model = "tiny") {
  return json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

class OpenAIRoutes : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so one client has been built and
  // destroyed before a test's server or threads exist.
  static void SetUpTestSuite() { http::Client warmUp; }
};

// The state is built up in steps: the first request meets a server with no model, then `tiny` is
// loaded and `blind` is merely listed. The table then sends one bad body per case, and the counts
// after the loop show that no case reached an engine or started a model.
TEST_F(OpenAIRoutes, MalformedBodiesAreRefusedBeforeAnythingReachesTheEngine) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  // The model is resolved first: with nothing to serve it, an unknown name
  // wins over the empty messages.
  auto unknown = server.post("/v1/chat/completions", json{{"model", "nope"}, {"messages", json::array()}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.document()["error"]["code"], "model_not_found");
  server.load("tiny");
  // Listed in the catalogue but not loaded. The vision case names it, so the refusal has to come
  // from what the catalogue says about the model, and the loaded count further down would reveal a
  // needless start.
  auto blind = server.libraryModel("blind");
  server.catalog->add(blind);

  // Lays the given members over a valid body, replacing those with the same key. Model and
  // messages stay good unless a case overrides them, so a refusal points to the member under test.
  auto chatWith = [](const json& members) {
    json body = userChat();
    for (auto it = members.begin(); it != members.end(); ++it) body[it.key()] = it.value();
    return body.dump();
  };
  auto messages = [&](const json& list) { return chatWith({{"messages", list}}); };
  const std::string roles = R"("system", "user", "assistant", "tool" or "developer")";
  // Twelve good messages and a bad one at the end: the expected path `messages.12` shows that
  // indexes count from zero and that checking goes on past the first message.
  json thirteen = json::array();
  for (int i = 0; i < 12; ++i) thirteen.push_back({{"role", "user"}, {"content", "x"}});
  thirteen.push_back({{"role", "bot"}});
  // The image is given in the object form with a `url` member, while `inlineImage` below uses a
  // bare string. Between them both shapes of `image_url` are read.
  const json webImage = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/a.png"}}}}})}}});
  // A `data:` URL gets past the download refusal, so the request comes as far as the check for a
  // model with vision.
  const json inlineImage = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "image_url"}, {"image_url", "data:image/png;base64,iVBORw0KGgo="}}})}}});
  const std::string notEnough = "`messages` must be a non-empty array.";
  const std::string whole = "`max_tokens` must be a whole number of 1 or more.";

  // `body` is raw text rather than JSON so that a case can send something unparsable. An empty
  // `code` means the reply must carry JSON null.
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  // Some cases pin finer rules. `1e30` is a whole number but too large to accept, and `1.5` is in
  // range but not whole. The body with both a bad `stream` and `max_tokens` 0 must report
  // `stream`, which fixes the order of those checks. A null `prompt` counts as missing, while 5 is
  // a type error, so their messages differ.
  const Case cases[] = {
      {"/v1/chat/completions", "not json", 400, "", "The request body must be a JSON object."},
      {"/v1/chat/completions", "[1, 2]", 400, "", "The request body must be a JSON object."},
      {"/v1/chat/completions", chatWith({{"messages", nullptr}}), 400, "", notEnough},
      {"/v1/chat/completions", messages("hi"), 400, "", notEnough},
      {"/v1/chat/completions", messages(json::array()), 400, "", notEnough},
      {"/v1/chat/completions", messages(json::array({"hi"})), 400, "", "messages.0: each message must be an object."},
      {"/v1/chat/completions", messages(json::array({json::object()})), 400, "",
       "messages.0: `role` is required: " + roles + "."},
      {"/v1/chat/completions", messages(json::array({{{"role", 5}}})), 400, "",
       "messages.0: `role` must be a string: " + roles + "."},
      {"/v1/chat/completions", messages(thirteen), 400, "", "messages.12: `role` must be " + roles + ", not \"bot\"."},
      {"/v1/chat/completions", messages(json::array({{{"role", "System"}}})), 400, "",
       "messages.0: `role` must be " + roles + ", not \"System\"."},
      {"/v1/chat/completions", messages(json::array({{{"role", "user"}, {"content", json::object()}}})), 400, "",
       "messages.0: `content` must be a string or an array of parts."},
      {"/v1/chat/completions", messages(json::array({{{"role", "user"}, {"content", json::array({json::object()})}}})),
       400, "", "messages.0.content: each part must be an object with a `type`, such as \"text\" or \"image_url\"."},
      {"/v1/chat/completions", messages(webImage), 400, "unsupported_image_url",
       "Images must be sent inline as base64 `data:` URLs. Orvane doesn't download images from the internet."},
      {"/v1/chat/completions", json{{"model", "blind"}, {"messages", inlineImage}}.dump(), 400, "model_lacks_vision",
       "This model can't read images. Pick a model with vision, or send text only."},
      {"/v1/chat/completions", chatWith({{"max_tokens", 0}}), 400, "", whole},
      {"/v1/chat/completions", chatWith({{"max_tokens", 1.5}}), 400, "", whole},
      {"/v1/chat/completions", chatWith({{"max_tokens", "10"}}), 400, "", whole},
      {"/v1/chat/completions", chatWith({{"max_tokens", 1e30}}), 400, "", whole},
      {"/v1/chat/completions", chatWith({{"max_completion_tokens", true}}), 400, "",
       "`max_completion_tokens` must be a whole number of 1 or more."},
      {"/v1/chat/completions", chatWith({{"temperature", "0.7"}}), 400, "", "`temperature` must be a number."},
      {"/v1/chat/completions", chatWith({{"stop", json::array({"a", 1})}}), 400, "",
       "`stop` must be a string or an array of strings."},
      {"/v1/chat/completions", chatWith({{"tools", json::object()}}), 400, "", "`tools` must be an array."},
      {"/v1/chat/completions", chatWith({{"stream", "yes"}, {"max_tokens", 0}}), 400, "",
       "`stream` must be true or false."},
      {"/v1/chat/completions", chatWith({{"keep_alive", "abc"}}), 400, "",
       "`keep_alive` must be a number of seconds or a duration such as \"5m\"."},
      {"/v1/completions", json{{"model", "tiny"}, {"prompt", 5}}.dump(), 400, "", "`prompt` must be a string."},
      {"/v1/completions", json{{"model", "tiny"}, {"prompt", nullptr}}.dump(), 400, "", "`prompt` is required."},
  };
  for (const auto& c : cases) {
    auto reply = server.send("POST", c.path, c.body, {{"Content-Type", "application/json"}});
    // The request body labels a failed case; it is cut to 200 characters because the longer
    // message lists would flood the output.
    SCOPED_TRACE(c.body.substr(0, 200));
    EXPECT_EQ(reply.status, c.status);
    auto error = reply.document()["error"];
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["code"], c.code.empty() ? json(nullptr) : json(c.code));
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
  }
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());
  EXPECT_TRUE(server.recorded("/v1/completions").empty());
  // Refused before a load: the library model never started.
  EXPECT_EQ(conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get().size(), 1u);

  // The checks let through what they should: content null and [] , a part of
  // any type, max_tokens 1.0, a string prompt list.
  auto fine = server.post(
      "/v1/chat/completions",
      json{{"model", "tiny"},
           {"max_tokens", 1.0},
           {"stop", json::array()},
           {"tools", json::array()},
           {"messages", json::array({{{"role", "user"}, {"content", nullptr}},
                                     {{"role", "assistant"}, {"content", json::array()}},
                                     {{"role", "user"}, {"content", json::array({{{"type", "audio"}}})}}})}});
  EXPECT_EQ(fine.status, 200) << fine.body;
}

// Sends two requests and then reads back what the engine recorded. The lifetime members
// `keep_alive` and `ttl` act on the server, seen through `/health`, and must be gone from the
// forwarded body, while members the route has no use for go through as they came.
TEST_F(OpenAIRoutes, TheEngineGetsTheResolvedModelAndEveryUnknownMemberButNoKeepAlive) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // The alias is stored as `Fast` and asked for as `FAST`, so the lookup must ignore case. The
  // engine then has to see `tiny`, not the alias.
  server.change([](auto& s) { s.aliases = {{"Fast", "tiny"}}; });

  json body = userChat("FAST");
  body["seed"] = 7;
  body["logprobs"] = true;
  body["response_format"] = {{"type", "json_object"}};
  body["keep_alive"] = "10m";
  // With both members present `keep_alive` wins: 10 minutes gives the 600 seconds expected below,
  // where `ttl` would have given 5.
  body["ttl"] = 5;
  ASSERT_EQ(server.post("/v1/chat/completions", body).status, 200);
  auto health = server.send("GET", "/health").document();
  // The countdown is already running when `/health` is asked, so the check allows 2 seconds of
  // difference.
  EXPECT_NEAR(health["unload_in_seconds"].get<double>(), 600, 2);

  body = userChat();
  body["model"] = 12;  // not a name: the only chat model serves it
  // Null counts as absent, so `ttl` takes over and the time left drops from about 600 seconds to
  // 120.
  body["keep_alive"] = nullptr;
  body["ttl"] = 120;
  ASSERT_EQ(server.post("/v1/chat/completions", body).status, 200);
  health = server.send("GET", "/health").document();
  EXPECT_NEAR(health["unload_in_seconds"].get<double>(), 120, 2);

  auto sent = server.recorded("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  // The record holds the body as the text the engine received, so it has to be parsed again before
  // members can be compared.
  auto first = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(first["model"], "tiny");
  EXPECT_EQ(first["seed"], 7);
  EXPECT_EQ(first["logprobs"], true);
  EXPECT_EQ(first["response_format"], json({{"type", "json_object"}}));
  EXPECT_FALSE(first.contains("keep_alive"));
  EXPECT_FALSE(first.contains("ttl"));
  auto second = json::parse(sent[1]["body"].get<std::string>());
  EXPECT_EQ(second["model"], "tiny");
  EXPECT_FALSE(second.contains("keep_alive") || second.contains("ttl"));
  EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
  // The request log names the model that served the request, even though this last request gave
  // the number 12 as its model.
  EXPECT_EQ(server.lastEntry("/v1/chat/completions")->modelID, "tiny");
}

TEST_F(OpenAIRoutes, RepliesPassByteForByte) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto model = server.load("tiny");
  // Non-ASCII text, an event that isn't JSON and an event after the end marker are mixed on
  // purpose. A relay that rebuilt events from parsed JSON, or stopped at `[DONE]`, would produce
  // different bytes.
  const json stream = {{"steps",
                        {{{"content", "Grüß "}, {"split_at", 70}},
                         {{"content", "dich"}},
                         {{"raw", "not json at all"}},
                         {{"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}},
                         {{"finish", "stop"}},
                         {{"done", true}},
                         {{"content", "after the end"}}}}};
  const json refusal = {
      {"status", 400},
      {"content_type", "application/json; charset=utf-8"},
      {"body", R"({"error":{"code":400,"message":"context too long","type":"invalid_request_error"}})"}};
  json streamed = userChat();
  streamed["stream"] = true;

  // The same script asked of the engine directly gives the bytes to compare.
  auto direct = [&](const json& script, const json& body) {
    server.script(json::array({script}));
    http::ClientRequest request;
    request.method = "POST";
    request.url = model.baseURL() + "/v1/chat/completions";
    request.body = body.dump();
    request.headers.set("Content-Type", "application/json");
    auto r = http::Client().send(request);
    return Reply{r.status, r.headers, r.body};
  };
  auto relayed = [&](const json& script, const json& body) {
    server.script(json::array({script}));
    return server.post("/v1/chat/completions", body);
  };

  auto expected = direct(stream, streamed);
  auto got = relayed(stream, streamed);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, expected.body);
  EXPECT_THAT(got.body, HasSubstr("Grüß "));
  // Shows that the event following the end marker was relayed as well.
  EXPECT_THAT(got.body, HasSubstr("data: [DONE]\n\ndata: "));
  EXPECT_EQ(got.header("Content-Type"), expected.header("Content-Type"));
  EXPECT_EQ(got.header("Cache-Control"), "no-cache");
  // The usage event has no total, so the log adds the two parts: 3 + 2 = 5.
  EXPECT_EQ(server.lastEntry("/v1/chat/completions")->tokens, 5);

  // An engine refusal of a streamed request comes back whole and unchanged.
  got = relayed(refusal, streamed);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, refusal["body"]);
  EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
  // Although the client asked for a stream, the refusal is sent as an ordinary reply of known
  // length.
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(got.header("Connection"), "");

  // A whole reply: the engine's own JSON, and the connection closed after.
  server.clearRecord();
  got = server.post("/v1/chat/completions", userChat());
  auto sent = server.recorded("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  http::ClientRequest again;
  again.method = "POST";
  again.url = model.baseURL() + "/v1/chat/completions";
  // Replays exactly what the engine was sent, not what the client wrote, so both replies answer
  // the same input. Clearing the record beforehand makes `sent[0]` this request's entry.
  again.body = sent[0]["body"];
  auto engineReply = http::Client().send(again);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, engineReply.body);
  EXPECT_EQ(got.header("Connection"), "close");
  EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header("Server"), "ORVANE");
}

// The model has a single slot, so one leaked slot shows up at once. Each case ends a request in a
// different way and then calls `slotIsFree`; a new way for a request to end should get its own
// case followed by the same probe.
TEST_F(OpenAIRoutes, EveryWayOutGivesTheSlotBack) {
  ORVANE_IN_PID_NAMESPACE();
  // The 400 ms lie between the pauses used in the scripts: 300 ms must pass as ordinary slowness,
  // while 1500 ms must count as silence.
  DialectServer server(400ms);
  server.load("tiny", 1);
  json streamed = userChat();
  streamed["stream"] = true;
  const json silentWhole = {{"content_type", "application/json"},
                            {"steps", {{{"bytes", "{\"a\":"}}, {{"pause_ms", 1500}}, {{"bytes", "1}"}}}}};

  // After each case the one slot must be free again at once.
  auto slotIsFree = [&](const std::string& label) {
    server.script(json::array());
    const auto started = std::chrono::steady_clock::now();
    auto reply = server.send("POST", "/v1/chat/completions", userChat().dump(), {}, 3s);
    EXPECT_EQ(reply.status, 200) << label;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << label;
  };

  server.script(json::array({{{"status", 500}, {"body", R"({"error":{"message":"boom"}})"}}}));
  auto reply = server.post("/v1/chat/completions", streamed);
  // The engine failed before any event was sent, so its status and body can still be passed on
  // unchanged, even for a streamed request.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":{"message":"boom"}})");
  slotIsFree("engine error status");

  // A stream the engine cuts short ends abruptly for the client too.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"cut", true}}}}}}));
  // The reply has already begun as a success, so its status can't be changed any more. The broken
  // transfer is what tells the client that the text is incomplete.
  EXPECT_THROW(server.post("/v1/chat/completions", streamed), http::ClientError);
  slotIsFree("stream cut short");

  server.script(json::array({{{"steps",
                               {{{"content", "a"}},
                                {{"usage", {{"total_tokens", 30}}}},
                                {{"pause_ms", 1500}},
                                {{"content", "late"}},
                                {{"done", true}}}}}}));
  reply = server.post("/v1/chat/completions", streamed);
  EXPECT_EQ(reply.status, 200);
  // The error comes as a last event, right after the blank line that closes the one before it. The
  // status stays 200 because the stream had already started.
  EXPECT_TRUE(reply.body.ends_with(std::string("\n\n") + std::string(APIServerKit::OpenAIRoutes::idleErrorEvent)))
      << reply.body;
  // The check above compares with the constant itself, so this one fixes its wording. Clients see
  // this text, which says 5 minutes whatever limit the server was built with.
  EXPECT_EQ(APIServerKit::OpenAIRoutes::idleErrorEvent,
            "data: {\"error\":{\"message\":\"The engine sent nothing for 5 minutes.\",\"type\":\"server_error\"}}\n\n");
  EXPECT_THAT(reply.body, Not(HasSubstr("late")));
  // Usage that arrived before the silence is still logged, although the stream never finished.
  EXPECT_EQ(server.lastEntry("/v1/chat/completions")->tokens, 30);
  slotIsFree("silent stream");

  server.script(json::array({silentWhole}));
  reply = server.post("/v1/chat/completions", userChat());
  // The engine had already sent the start of a body, but a whole reply isn't passed on until it is
  // complete. That leaves the server free to answer with a proper 500 instead of broken JSON.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.document()["error"]["message"], "tiny sent nothing for 5 minutes, so the request was ended.");
  EXPECT_EQ(reply.document()["error"]["type"], "server_error");
  EXPECT_EQ(reply.header("Connection"), "close");
  slotIsFree("silent whole reply");

  // The client goes away while the engine is still writing.
  const json slow = {
      {"steps", {{{"content", "a"}}, {{"pause_ms", 300}}, {{"content", "b"}}, {{"pause_ms", 3000}}, {{"done", true}}}}};
  server.script(json::array({slow}));
  // The client gives up at 200 ms, inside the first 300 ms pause, with `b` and a 3 second pause
  // still to come. Holding the slot until the script ended would take about 3.3 seconds, well
  // beyond what the probe allows.
  EXPECT_THROW(server.send("POST", "/v1/chat/completions", streamed.dump(), {}, 200ms), http::ClientError);
  slotIsFree("client gone during a stream");
  server.script(json::array(
      {{{"content_type", "application/json"},
        {"steps",
         {{{"bytes", "{"}}, {{"pause_ms", 300}}, {{"bytes", "\"a\""}}, {{"pause_ms", 3000}}, {{"bytes", ":1}"}}}}}}));
  // The same timing for a reply that isn't streamed: the client is gone before the second piece of
  // the body is written.
  EXPECT_THROW(server.send("POST", "/v1/chat/completions", userChat().dump(), {}, 200ms), http::ClientError);
  slotIsFree("client gone during a whole reply");

  // A request that gives up while it waits for the slot holds none.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"pause_ms", 300}}, {{"done", true}}}}}}));
  // The holder keeps the slot for about 300 ms. The second request starts at about 100 ms and
  // gives up at about 200 ms, so it leaves while still waiting.
  std::thread holder([&] { EXPECT_EQ(server.post("/v1/chat/completions", streamed).status, 200); });
  std::this_thread::sleep_for(100ms);
  EXPECT_THROW(server.send("POST", "/v1/chat/completions", userChat().dump(), {}, 100ms), http::ClientError);
  // Joined before the probe, so that a slot found busy could not be blamed on the holder.
  holder.join();
  slotIsFree("client gone while waiting for the slot");

  // An engine that does not answer at all.
  {
    // The lock protects the field from the server's threads. The block ends before the request is
    // sent, since holding the mutex any longer could stall the threads that need it to answer.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "tiny";
  }
  reply = server.post("/v1/chat/completions", userChat());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_EQ(reply.document()["error"]["code"], "model_unavailable");
  EXPECT_EQ(reply.document()["error"]["type"], "server_unavailable");
  // Just the start is compared, because the rest gives the cause of the failure, whose wording
  // isn't fixed here.
  EXPECT_THAT(reply.document()["error"]["message"].get<std::string>(),
              StartsWith("The engine for tiny isn't responding: "));
  {
    std::lock_guard lock(server.engines->mutex);
    // The probe uses the same model, so the engine must answer again before `slotIsFree` can say
    // anything about the slot.
    server.engines->deadModel.clear();
  }
  slotIsFree("engine down");
}

// Runs scripted replies through the chat route and reads the token count from the log entry. The
// route has to find the usage in a passing stream or in a whole body without changing either.
TEST_F(OpenAIRoutes, TokenCountsForTheRequestLog) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  json streamed = userChat();
  streamed["stream"] = true;
  auto whole = [](const std::string& body) { return json{{"body", body}}; };
  auto events = [](const json& usage) {
    return json{{"steps", {{{"content", "x"}}, {{"usage", usage}}, {{"done", true}}}}};
  };
  // The padding alone exceeds 1 MiB (1,048,576 bytes), and the usage comes after it. A count of 5
  // in the log would mean that the oversized body had been read after all.
  const std::string big = std::string(R"({"pad":")") + std::string(1'100'000, 'a') + R"(","usage":{"total_tokens":5}})";

  struct Case {
    std::string label;
    json script;
    bool stream;
    // Empty means that no count is known, which the log keeps apart from a count of 0.
    std::optional<std::int64_t> tokens;
  };
  // A `total_tokens` value wins over the parts, so 1 + 1 with a total of 30 logs 30; without it
  // the parts are added, 10 + 20 = 30. The string "9" adds nothing, so 4.0 and "9" give 4. A total
  // of 0 is a real count, but a lone `prompt_tokens` of 0 gives none. A sum beyond the 64-bit
  // range stops at the maximum instead of wrapping round.
  const Case cases[] = {
      {"stream total", events({{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 30}}), true, 30},
      {"stream sum", events({{"prompt_tokens", 10}, {"completion_tokens", 20}}), true, 30},
      {"stream without usage", json{{"steps", {{{"content", "x"}}, {{"done", true}}}}}, true, std::nullopt},
      {"whole total", whole(R"({"usage":{"total_tokens":12,"prompt_tokens":1}})"), false, 12},
      {"whole sum", whole(R"({"usage":{"prompt_tokens":4.0,"completion_tokens":"9"}})"), false, 4},
      {"whole zero total", whole(R"({"usage":{"total_tokens":0}})"), false, 0},
      {"whole nothing", whole(R"({"usage":{"prompt_tokens":0}})"), false, std::nullopt},
      {"whole not an object", whole("[1]"), false, std::nullopt},
      {"whole saturates", whole(R"({"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":5}})"), false,
       std::numeric_limits<std::int64_t>::max()},
      {"whole over 1 MiB", whole(big), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this an entry from the previous case could be taken for this one's.
    server.clearLog();
    server.script(json::array({c.script}));
    auto reply = server.post("/v1/chat/completions", c.stream ? streamed : userChat());
    EXPECT_EQ(reply.status, 200) << c.label;
    // Size costs the request its token count but not its content: the client must still receive
    // the complete body.
    if (c.label == "whole over 1 MiB") {
      EXPECT_EQ(reply.body, big);
    }
    auto entry = server.lastEntry("/v1/chat/completions");
    // An assertion rather than an expectation, because the next line dereferences the entry.
    ASSERT_TRUE(entry) << c.label;
    EXPECT_EQ(entry->tokens, c.tokens) << c.label;
  }
}

TEST_F(OpenAIRoutes, TextCompletionsNeedAnEngineThatWritesThem) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // A list of numbers is accepted as a prompt although a single number is refused. The `ttl`
  // member must be removed on this route too.
  auto reply = server.post("/v1/completions", json{{"model", "tiny"}, {"prompt", json::array({1, 2})}, {"ttl", 60}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.document()["choices"][0]["text"], "Hello there");
  auto sent = server.recorded("/v1/completions");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_FALSE(body.contains("ttl"));

  // The helper program's engine writes no raw completions: refused after
  // the model is loaded, with nothing sent.
  server.load("helper", 1, true);
  reply = server.post("/v1/completions", json{{"model", "helper"}, {"prompt", "hi"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.document()["error"]["message"], "helper doesn't support raw completions. Use /v1/chat/completions.");
  // The one request is still the earlier one to `tiny`, so nothing was sent for `helper`.
  EXPECT_EQ(server.recorded("/v1/completions").size(), 1u);
}

}  // namespace
}  // namespace DialectTests
