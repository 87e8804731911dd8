// The Responses dialect as other programs meet it: the official `openai`
// client library (npm) run by node against the server on 127.0.0.1, with the
// llama-server stand-in behind the engine manager, and once against the real
// helper program on a tiny model.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <gmock/gmock.h>

#include <tinymodel/TinyModel.hpp>

#include <regex>

namespace DialectTests {
namespace {

// Each test builds its own server, drives one or more client scenarios against it and compares the
// JSON verdict they return with what the server answered, logged or passed to the engine. The
// fixture carries nothing from test to test: its setup runs once before the first one, and the
// client made there is gone when that call returns.
class OpenAIResponsesClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

// Builds one scripted engine reply: two content pieces, a "stop" finish, the token counts and the
// end mark. The counts are fixed at 7 + 2 = 9 whatever the text is, so a test that checks usage
// after this script must expect 9.
json responseTextSteps(const std::string& first, const std::string& second) {
  return {{"steps",
           {{{"content", first}},
            {{"content", second}},
            {{"finish", "stop"}},
            {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}, {"total_tokens", 9}}}},
            {{"done", true}}}}};
}

// Runs a scenario that needs a request body, handing the body over as JSON text in ORVANE_BODY.
// The map is taken by value, so the caller's copy stays as it was; an ORVANE_BODY already in it is
// overwritten.
json responses(DialectServer& server, const std::string& scenario, const json& body,
               std::map<std::string, std::string> extra = {}) {
  extra["ORVANE_BODY"] = body.dump();
  return runOpenAIClient(server, scenario, extra);
}

// Returns the newest chat completion request that reached the engine, so call it after the
// scenario under test and before the next one. At least one request must have been recorded,
// because back() on an empty list is undefined. The recorded body may be a string of JSON text or
// a JSON value, and both forms come back as a value.
json lastEngineBody(DialectServer& server) {
  auto sent = server.recorded("/v1/chat/completions").back()["body"];
  return sent.is_string() ? json::parse(sent.get<std::string>()) : sent;
}

TEST_F(OpenAIResponsesClient, WholeAndStreamedResponsesAreStoredAsSent) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // One script is queued for each request that generates text, and they are used up in this order.
  // The second words differ, so "Hello there" can only belong to the whole reply and "Hello again"
  // only to the streamed one.
  server.script(json::array({responseTextSteps("Hello", " there"), responseTextSteps("Hello", " again")}));

  const json body = {{"model", "tiny"}, {"input", "hi"}, {"metadata", {{"run", "1"}}}};
  auto whole = responses(server, "responsesCreate", body)["response"];
  ASSERT_TRUE(whole.is_object()) << whole.dump();
  // regex_match must match the entire string, so an ID with more than 24 hex digits or with
  // capital letters fails here.
  EXPECT_TRUE(std::regex_match(whole["id"].get<std::string>(), std::regex("resp_[0-9a-f]{24}")));
  EXPECT_EQ(whole["object"], "response");
  EXPECT_EQ(whole["status"], "completed");
  EXPECT_EQ(whole["model"], "tiny");
  EXPECT_EQ(whole["metadata"], json::parse(R"({"run":"1"})"));
  ASSERT_EQ(whole["output"].size(), 1u);
  EXPECT_EQ(whole["output"][0]["content"][0]["text"], "Hello there");
  EXPECT_EQ(whole["usage"]["total_tokens"], 9);
  // The log entry's token count is optional. With -1 in place of a missing count the test fails on
  // the comparison instead of reading an empty optional.
  EXPECT_EQ(server.lastEntry("/v1/responses")->tokens.value_or(-1), 9);
  // A plain string as input becomes one user message. Comparing the whole array also shows that no
  // system message is added when the request has no instructions.
  EXPECT_EQ(lastEngineBody(server)["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));

  auto verdict = responses(server, "responsesStream", body);
  ASSERT_TRUE(verdict["final"].is_object()) << verdict.dump();
  const auto& events = verdict["events"];
  // Two content pieces make ten events: created and in_progress, item and part added, two deltas,
  // then text, part and item done, and completed. Another piece in the script would add one delta
  // and change this number.
  ASSERT_EQ(events.size(), 10u) << verdict.dump();
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i);
  EXPECT_EQ(events.back()["type"], "response.completed");
  EXPECT_EQ(verdict["final"]["output"][0]["content"][0]["text"], "Hello again");
  // The scenario also fetches the reply by its ID once the stream is over. Equality with the final
  // object means that the store holds what the client was sent, not a version built separately.
  EXPECT_EQ(verdict["retrieved"]["response"], verdict["final"]) << verdict.dump();
  EXPECT_EQ(verdict["final"]["id"], verdict["createdID"]);

  // The whole reply was stored too, as it was sent.
  verdict = runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", whole["id"]}});
  EXPECT_EQ(verdict["response"], whole);
}

TEST_F(OpenAIResponsesClient, ReasoningFunctionCallsAndAChainedFollowUp) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto reasoner = server.libraryModel("owner/reasoner");
  // The flag has to be set before the record goes into the catalog on the next line. No load call
  // follows in this test, so the first request must find the model through the catalog.
  reasoner.capabilities.reasoning = true;
  server.catalog->add(reasoner);

  server.script(json::array(
      {{{"steps",
         {{{"reasoning", "Let me see."}}, {{"content", "Answer."}}, {{"finish", "stop"}}, {{"done", true}}}}}}));
  auto verdict = responses(server, "responsesStream",
                           {{"model", "owner/reasoner"}, {"input", "think"}, {"reasoning", {{"effort", "high"}}}});
  const auto& output = verdict["final"]["output"];
  // Reasoning and answer are separate output items, in the order in which the engine began them.
  ASSERT_EQ(output.size(), 2u) << verdict.dump();
  EXPECT_EQ(output[0]["type"], "reasoning");
  EXPECT_EQ(output[0]["content"][0]["text"], "Let me see.");
  EXPECT_EQ(output[1]["type"], "message");
  // One effort setting in the request turns into two members of the engine's body: the template
  // switch for thinking and the effort itself, checked on the next line.
  EXPECT_EQ(lastEngineBody(server)["chat_template_kwargs"], json::parse(R"({"enable_thinking":true})"));
  EXPECT_EQ(lastEngineBody(server)["reasoning_effort"], "high");

  // Two calls whose arguments interleave.
  server.script(
      json::array({{{"steps",
                     {{{"tool", {{"index", 0}, {"id", "call_w"}, {"name", "weather"}, {"arguments", "{\"city\":"}}}},
                      {{"tool", {{"index", 1}, {"id", "call_t"}, {"name", "time"}, {"arguments", "{\"zone\":"}}}},
                      {{"tool", {{"index", 0}, {"arguments", "\"Oslo\"}"}}}},
                      {{"tool", {{"index", 1}, {"arguments", "\"CET\"}"}}}},
                      {{"finish", "tool_calls"}},
                      {{"done", true}}}}}}));
  // The second tool has no parameters member. The reply must echo the tools unchanged, so a
  // default filled in for it would break the comparison further down.
  const json tools = json::array({{{"type", "function"}, {"name", "weather"}, {"parameters", {{"type", "object"}}}},
                                  {{"type", "function"}, {"name", "time"}}});
  auto first =
      responses(server, "responsesCreate",
                {{"model", "owner/reasoner"}, {"input", "Weather and time in Oslo?"}, {"tools", tools}})["response"];
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(first["output"].size(), 2u) << first.dump();
  EXPECT_EQ(first["output"][0]["type"], "function_call");
  EXPECT_EQ(first["output"][0]["call_id"], "call_w");
  // Pieces are joined by their index, not by arrival: index 0 gives {"city": and then "Oslo"},
  // although a piece for index 1 came in between.
  EXPECT_EQ(first["output"][0]["arguments"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(first["output"][1]["arguments"], "{\"zone\":\"CET\"}");
  // A call carries two IDs. The call_id comes from the engine, as with call_w above, while this
  // item ID has its own fc_ form and is not the one that tool outputs refer to.
  EXPECT_TRUE(std::regex_match(first["output"][1]["id"].get<std::string>(), std::regex("fc_[0-9a-f]{24}")));
  EXPECT_EQ(first["tools"], tools);  // echoed as sent

  server.script(json::array({responseTextSteps("Sunny", " at noon.")}));
  // The follow-up sends only the two tool outputs and the earlier ID. The question and the calls
  // are not repeated, so they can reach the engine only from the stored conversation.
  const json followUp = {
      {"model", "owner/reasoner"},
      {"previous_response_id", first["id"]},
      {"instructions", "Answer briefly."},
      {"tools", tools},
      {"input", json::array({{{"type", "function_call_output"}, {"call_id", "call_w"}, {"output", "Sunny"}},
                             {{"type", "function_call_output"}, {"call_id", "call_t"}, {"output", "12:00"}}})}};
  auto second = responses(server, "responsesCreate", followUp)["response"];
  EXPECT_EQ(second["previous_response_id"], first["id"]);
  EXPECT_EQ(second["output"][0]["content"][0]["text"], "Sunny at noon.");
  // The order matters: the new instructions come first, then the stored user message, the stored
  // assistant turn and one tool message for each output. The assistant's content is null because
  // that turn held calls and no text.
  EXPECT_EQ(lastEngineBody(server)["messages"], json::parse(R"([
      {"role":"system","content":"Answer briefly."},
      {"role":"user","content":"Weather and time in Oslo?"},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"call_w","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},
        {"id":"call_t","type":"function","function":{"name":"time","arguments":"{\"zone\":\"CET\"}"}}]},
      {"role":"tool","tool_call_id":"call_w","content":"Sunny"},
      {"role":"tool","tool_call_id":"call_t","content":"12:00"}])"));
}

TEST_F(OpenAIResponsesClient, DeletedUnstoredAndForeignResponsesAreNotFound) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  auto [recordA, keyA] = APIServerKit::APIKeyStore::generate("a");
  auto [recordB, keyB] = APIServerKit::APIKeyStore::generate("b");
  // Both keys are known to the server from here on, yet requests that name no key are still
  // answered, as the keyless part below relies on.
  server.setKeys({recordA, recordB});
  const json body = {{"model", "tiny"}, {"input", "hi"}};

  // Every refusal must look the same, whether the reply was deleted, never stored or belongs to
  // another key. A caller therefore can't learn from the error that someone else's ID exists.
  auto notFound = [](const json& verdict, const std::string& id) {
    EXPECT_EQ(verdict["error"]["class"], "NotFoundError") << verdict.dump();
    EXPECT_EQ(verdict["error"]["code"], "response_not_found");
    EXPECT_EQ(
        verdict["error"]["message"],
        "No response with ID " + id + " is stored. Orvane keeps the last 200 responses in memory until it quits.");
  };

  // This reply belongs to keyA. Nothing is scripted in this test, since only IDs and ownership are
  // compared and not the text.
  const std::string mine = responses(server, "responsesCreate", body, {{"ORVANE_API_KEY", keyA}})["response"]["id"];
  EXPECT_TRUE(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", mine}, {"ORVANE_API_KEY", keyA}})
                  .contains("response"));
  notFound(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", mine}, {"ORVANE_API_KEY", keyB}}), mine);
  notFound(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", mine}}), mine);
  // Nor can another key chain from it or delete it.
  notFound(responses(server, "responsesCreate", {{"model", "tiny"}, {"input", "x"}, {"previous_response_id", mine}},
                     {{"ORVANE_API_KEY", keyB}}),
           mine);
  // The foreign delete has to come before the owner's. If it wrongly removed the reply, the
  // owner's delete below would no longer succeed and the test would show it.
  notFound(runOpenAIClient(server, "responsesDelete", {{"ORVANE_ID", mine}, {"ORVANE_API_KEY", keyB}}), mine);

  auto deleted = runOpenAIClient(server, "responsesDelete", {{"ORVANE_ID", mine}, {"ORVANE_API_KEY", keyA}});
  EXPECT_EQ(deleted["deleted"], (json{{"id", mine}, {"object", "response"}, {"deleted", true}})) << deleted.dump();
  // The scenario fetches the same ID again after deleting it and reports that answer under
  // "after".
  notFound(deleted["after"], mine);

  // A reply without a key is only for requests without a key.
  const std::string keyless = responses(server, "responsesCreate", body)["response"]["id"];
  EXPECT_TRUE(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", keyless}}).contains("response"));
  notFound(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", keyless}, {"ORVANE_API_KEY", keyA}}), keyless);

  // With store set to false the reply still comes back complete and with an ID. Only the later
  // lookup of that ID fails.
  const json unstored = responses(server, "responsesCreate", {{"model", "tiny"}, {"input", "hi"}, {"store", false}});
  EXPECT_EQ(unstored["response"]["store"], false);
  const std::string unstoredID = unstored["response"]["id"];
  notFound(runOpenAIClient(server, "responsesRetrieve", {{"ORVANE_ID", unstoredID}}), unstoredID);
}

// A stream left midway frees the one slot for the next request at once and
// is not stored; the stand-in sees its reader go.
TEST_F(OpenAIResponsesClient, AStreamLeftMidwayFreesTheSlotAndStoresNothing) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(10s);
  server.load("tiny", 1);
  // The long reply is for the stream that is left midway, the short one for the request that
  // follows it.
  server.script(json::array({longWritingSteps(), responseTextSteps("Hello", " there")}));
  const auto verdict = runOpenAIClient(server, "responsesAbort");
  EXPECT_EQ(verdict["first"], "first") << verdict.dump();
  EXPECT_EQ(verdict["aborted"], true);
  EXPECT_EQ(verdict["second"], "Hello there");
  // With a single slot the second request can't start until the first gives its place back. The
  // time limit catches a server that lets the abandoned reply run on before it serves the next.
  EXPECT_LT(verdict["secondMs"].get<int>(), 2000);
  EXPECT_EQ(verdict["retrieved"]["error"]["code"], "response_not_found") << verdict.dump();
  // Exactly one reader went away: the second reply was read to its end and must not be counted.
  EXPECT_EQ(server.abandonedStreams(1, 2s), 1);
}

// The real helper program on a tiny random-weight model: greedy settings
// make the streamed response repeat the whole one.
TEST_F(OpenAIResponsesClient, WholeAndStreamedResponsesFromTheHelperProgram) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  // The model folder must exist before the load below points to it.
  tinymodel::writeFolder(server.folder() / "tiny-model", tinymodel::TinyModelOptions{});
  server.load("tiny", 1, true, server.folder() / "tiny-model");
  // Temperature 0 makes the choice of tokens repeatable, which the comparison of the two replies
  // needs. The limit of 8 is the upper bound checked on the output count.
  const json body = {{"model", "tiny"},
                     {"input", "hi"},
                     {"instructions", "You are tiny."},
                     {"max_output_tokens", 8},
                     {"temperature", 0}};

  const auto whole = responses(server, "responsesCreate", body)["response"];
  ASSERT_TRUE(whole.is_object()) << whole.dump();
  // Random weights don't tell whether the model stops by itself or runs into the limit of 8
  // tokens, so both endings are accepted.
  EXPECT_THAT(whole["status"].get<std::string>(), testing::AnyOf("completed", "incomplete"));
  ASSERT_FALSE(whole["output"].empty()) << whole.dump();
  const auto& message = whole["output"].back();
  EXPECT_EQ(message["type"], "message");
  EXPECT_FALSE(message["content"][0]["text"].get<std::string>().empty());
  const auto input = whole["usage"]["input_tokens"].get<std::int64_t>();
  const auto output = whole["usage"]["output_tokens"].get<std::int64_t>();
  EXPECT_GT(input, 0);
  EXPECT_GE(output, 1);
  EXPECT_LE(output, 8);
  // The log counts input and output together, so 20 input and 8 output tokens would have to be
  // logged as 28.
  EXPECT_EQ(server.lastEntry("/v1/responses")->tokens.value_or(-1), input + output);

  // Without this, lastEntry below could find the entry of the whole reply and pass even if the
  // streamed request was never logged.
  server.clearLog();
  const auto verdict = responses(server, "responsesStream", body);
  const auto& streamed = verdict["final"];
  ASSERT_TRUE(streamed.is_object()) << verdict.dump();
  EXPECT_EQ(streamed["output"].back()["content"], message["content"]);
  EXPECT_EQ(streamed["status"], whole["status"]);
  EXPECT_EQ(streamed["usage"]["output_tokens"], output);
  EXPECT_EQ(verdict["retrieved"]["response"], streamed);
  // The input count is taken from the streamed reply itself, while the output count is the one
  // from the whole reply, which the check above has just shown to be equal.
  EXPECT_EQ(server.lastEntry("/v1/responses")->tokens.value_or(-1),
            streamed["usage"]["input_tokens"].get<std::int64_t>() + output);
  EXPECT_EQ(verdict["events"].front()["type"], "response.created");
  EXPECT_THAT(verdict["events"].back()["type"].get<std::string>(),
              testing::AnyOf("response.completed", "response.incomplete"));
}

}  // namespace
}  // namespace DialectTests
