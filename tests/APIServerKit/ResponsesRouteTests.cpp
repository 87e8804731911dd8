// The Responses routes over real HTTP against the llama-server stand-in: the
// order of the checks before any model is loaded, failures before and during
// the reply, and the stored replies behind GET and DELETE.
#include "DialectFixture.hpp"

#include <gmock/gmock.h>

namespace DialectTests {
namespace {

// The tests here post raw JSON, so they can send bodies that are wrong on purpose and look at the
// status, headers and event text directly. Each builds its own server; the suite's setup runs once
// and leaves nothing behind for them.
class ResponsesRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(ResponsesRoute, RefusalsComeInTheirOrderBeforeAnyLoad) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.catalog->add(server.libraryModel("blind"));  // known, no vision, not loaded
  const json image = {{"type", "input_image"}, {"image_url", "data:image/png;base64,AA=="}};
  struct Case {
    json body;
    int status;
    std::string message;
    // Rows that give no code expect null, so the error must carry an explicit null or no value
    // there.
    json code = nullptr;
  };
  const std::string missing =
      "No response with ID resp_nope is stored. Orvane keeps the last 200 responses in memory until it quits.";
  // The first rows hold several faults at once and the answer shows which check comes first. An
  // unknown previous ID wins over the bad stream and input. In the second row the ID is a number,
  // which is passed over, so the stream flag is reported; in the third only the input is wrong.
  const Case cases[] = {
      {{{"model", "blind"}, {"previous_response_id", "resp_nope"}, {"stream", "yes"}, {"input", 5}},
       404,
       missing,
       "response_not_found"},
      {{{"model", "blind"}, {"previous_response_id", 7}, {"stream", "yes"}, {"input", 5}},
       400,
       "`stream` must be true or false."},
      {{{"model", "blind"}, {"input", 5}}, 400, "`input` must be a string or an array of items."},
      {{{"model", "blind"}, {"input", json::array({{{"role", "user"}, {"content", json::array({image})}}})}},
       400,
       "This model can't read images. Pick a model with vision, or send text only.",
       "model_lacks_vision"},
  };
  for (const auto& c : cases) {
    auto reply = server.post("/v1/responses", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.document()["error"]["message"], c.message);
    EXPECT_EQ(reply.document()["error"]["code"], c.code);
    EXPECT_EQ(reply.document()["error"]["type"], "invalid_request_error");
  }
  // This runs after all the refusals, so one load caused by any of them would show. The call is
  // asynchronous, and get() waits for its result.
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get().empty());
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());

  for (const char* method : {"GET", "DELETE"}) {
    auto reply = server.send(method, "/v1/responses/resp_nope");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.document()["error"]["message"], missing);
  }
}

TEST_F(ResponsesRoute, FailuresDuringTheReplyEndItAndStoreNothing) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  const json body = {{"model", "tiny"}, {"input", "hi"}};
  json streamed = body;
  streamed["stream"] = true;

  // The engine stops midway: an error event with the relay's message ends the body.
  server.script(json::array({{{"steps", {{{"content", "Hal"}}, {{"error", "the engine broke"}}}}}}));
  auto reply = server.post("/v1/responses", streamed);
  // The status line went out before the engine failed, so it stays 200 and the failure can be told
  // only inside the body.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  auto events = namedEvents(reply.body);
  ASSERT_GE(events.size(), 2u) << reply.body;
  EXPECT_EQ(events.back().first, "error");
  EXPECT_EQ(events.back().second["message"], "the engine broke");
  EXPECT_EQ(events.back().second["code"], nullptr);
  // The error takes the next number in the same sequence: as the last of n events it carries n -
  // 1.
  EXPECT_EQ(events.back().second["sequence_number"], events.size() - 1);
  // A broken stream has no final object, so the ID is read from the first event, where the client
  // has already seen it. The lookup must then find nothing.
  const std::string id = events.front().second["response"]["id"];
  EXPECT_EQ(server.send("GET", "/v1/responses/" + id).status, 404);

  // A whole reply that fails is the HTTP error.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"raw", "{oops"}}}}}}));
  reply = server.post("/v1/responses", body);
  // Nothing has been sent yet when a whole reply fails, so here the failure can still set the
  // status. The engine's unreadable line is quoted in the message.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(reply.document()["error"]["message"], "The engine sent something unexpected: {oops");

  // An argument piece for a call that text already closed: complete in the
  // whole reply, an error event in a stream.
  const json outOfOrder = {{"steps",
                            {{{"tool", {{"index", 0}, {"id", "c"}, {"name", "f"}, {"arguments", "{\"x\":"}}}},
                             {{"content", "Calling."}},
                             {{"tool", {{"index", 0}, {"arguments", "1}"}}}},
                             {{"done", true}}}}};
  // The same steps are queued twice, once for the whole reply and once for the stream, so the
  // different outcomes come from the way of replying alone.
  server.script(json::array({outOfOrder, outOfOrder}));
  reply = server.post("/v1/responses", body);
  EXPECT_EQ(reply.status, 200);
  // The late piece is joined to its call: {"x": and 1} give {"x":1}, although text came between
  // them.
  EXPECT_EQ(reply.document()["output"][0]["arguments"], "{\"x\":1}");
  const std::string wholeID = reply.document()["id"];
  auto stored = server.send("GET", "/v1/responses/" + wholeID);
  EXPECT_EQ(stored.document(), reply.document());
  reply = server.post("/v1/responses", streamed);
  events = namedEvents(reply.body);
  ASSERT_FALSE(events.empty());
  // A stream has already reported the call's arguments as done and can't take that back, so the
  // late piece ends it with an error and nothing is stored.
  EXPECT_EQ(events.back().first, "error");
  EXPECT_THAT(events.back().second["message"].get<std::string>(), testing::HasSubstr("out of order"));
  EXPECT_EQ(server.send("GET", "/v1/responses/" + events.front().second["response"]["id"].get<std::string>()).status,
            404);

  // An engine that is not running.
  {
    // The setting is changed under the engines' own mutex, and the inner block releases it before
    // the next request is sent.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "tiny";
  }
  reply = server.post("/v1/responses", body);
  EXPECT_EQ(reply.status, 503);
  // The refusal is temporary, so it carries the number of seconds after which the client may try
  // again.
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_EQ(reply.document()["error"]["code"], "model_unavailable");
}

TEST_F(ResponsesRoute, LengthEndsIncompleteAndDeleteAnswersThreeMembers) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  server.script(json::array({{{"steps", {{{"content", "cut"}}, {{"finish", "length"}}, {{"done", true}}}}}}));
  // A "store" that is not a Boolean stores.
  auto reply = server.post("/v1/responses", {{"model", "tiny"}, {"input", "hi"}, {"stream", true}, {"store", "no"}});
  auto events = namedEvents(reply.body);
  ASSERT_FALSE(events.empty());
  // A finish reason of "length" replaces the usual last event. The stream still ends normally,
  // without an error.
  EXPECT_EQ(events.back().first, "response.incomplete");
  const auto& response = events.back().second["response"];
  EXPECT_EQ(response["status"], "incomplete");
  EXPECT_EQ(response["incomplete_details"], json::parse(R"({"reason":"max_output_tokens"})"));
  const std::string id = response["id"];

  // Stored even so; deleting answers exactly three members, then 404.
  EXPECT_EQ(server.send("GET", "/v1/responses/" + id).document(), response);
  reply = server.send("DELETE", "/v1/responses/" + id);
  EXPECT_EQ(reply.status, 200);
  // The whole document is compared, so an extra member in the answer would fail as well.
  EXPECT_EQ(reply.document(), (json{{"id", id}, {"object", "response"}, {"deleted", true}}));
  EXPECT_EQ(server.send("GET", "/v1/responses/" + id).status, 404);
  // Deleting is not repeatable: the second attempt gets the same 404 as a lookup.
  EXPECT_EQ(server.send("DELETE", "/v1/responses/" + id).status, 404);
}

}  // namespace
}  // namespace DialectTests
