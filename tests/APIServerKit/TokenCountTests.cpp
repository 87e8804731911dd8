// Token counting of Messages requests: the text flattened for the helper
// engine, and the count route through the official `@anthropic-ai/sdk`
// client against the llama-server stand-in (templated by the engine) and
// the real helper program on a tiny model.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <APIServerKit/anthropic/AnthropicRoutes.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <gmock/gmock.h>

#include <tinymodel/TinyModel.hpp>

#include <future>

namespace DialectTests {
namespace token_count {
namespace {

using EngineKit::JSONValue;
using testing::HasSubstr;

// Carries a test's json over to the value type the routes take, by writing it out as text and
// decoding that again.
JSONValue value(const json& j) { return OrvaneCore::JSONDecoder().decode<JSONValue>(j.dump()); }

TEST(TokenCountText, FlattensMessagesAndTools) {
  struct Case {
    const char* what;
    const char* request;
    std::string text;
  };
  // Each message gives "<|role|>", a newline and its text, and messages are joined by a newline.
  // Tool calls follow the text directly as JSON under "c", and the tools form a last line of their
  // own. Image parts add nothing. In [{},5,{"role":3,"content":4}] the 5 is skipped, while the two
  // objects count as messages with an empty role and text, which gives "<||>\n", a joining newline
  // and "<||>\n" again.
  const std::vector<Case> cases = {
      {"one user message", R"({"messages":[{"role":"user","content":"hi there"}]})", "<|user|>\nhi there"},
      {"text parts around an image",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},
           {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"text","text":"two"}]}]})",
       "<|user|>\none\ntwo"},
      {"a tool call after the text",
       R"({"messages":[{"role":"assistant","content":"Let me look.",
           "tool_calls":[{"id":"t1","function":{"name":"a/b","arguments":"{}"}}]}]})",
       "<|assistant|>\nLet me look.{\"c\":[{\"function\":{\"arguments\":\"{}\",\"name\":\"a/b\"},\"id\":\"t1\"}]}"},
      {"tools last",
       R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"tools":[{"type":"function"}]})",
       "<|system|>\ns\n<|user|>\nu\n{\"tools\":[{\"type\":\"function\"}]}"},
      {"an empty message and odd members", R"({"messages":[{},5,{"role":3,"content":4}]})", "<||>\n\n<||>\n"},
      {"nothing to count", R"({"model":"m","max_tokens":5})", ""},
      {"messages not a list", R"({"messages":"hi"})", ""},
  };
  for (const auto& c : cases) {
    // Member order of objects is not fixed, so the JSON is compared parsed.
    const std::string text = APIServerKit::AnthropicRoutes::tokenCountText(value(json::parse(c.request)));
    // The first brace splits the expected text into a plain part, compared exactly, and JSON up to
    // the end. A new case must therefore not use a brace in its plain text.
    const auto brace = c.text.find('{');
    if (brace == std::string::npos) {
      EXPECT_EQ(text, c.text) << c.what;
      continue;
    }
    // Without this, substr(brace) would throw on a text that is too short instead of reporting the
    // case.
    ASSERT_GE(text.size(), brace) << c.what;
    EXPECT_EQ(text.substr(0, brace), c.text.substr(0, brace)) << c.what;
    // With exceptions turned off, malformed JSON parses to a discarded value, which equals no
    // object, so the case fails with its label and the loop goes on.
    EXPECT_EQ(json::parse(text.substr(brace), nullptr, false), json::parse(c.text.substr(brace))) << c.what;
    // "a/b" and "a\/b" parse to the same string, so the comparison above can't notice an escaped
    // slash. The extra backslash would be counted as text, hence this search of the raw output.
    EXPECT_EQ(text.find("\\/"), std::string::npos) << c.what;
  }
  EXPECT_EQ(APIServerKit::AnthropicRoutes::tokenCountText(value("not an object")), "");
}

class TokenCounting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

// Runs the client script "count" with the body passed in an environment variable. The returned
// verdict holds the reply under "count", or the error's status, type and message under "failure".
json countOf(DialectServer& server, const json& body) {
  return runAnthropicClient(server, "count", {{"ORVANE_BODY", body.dump()}});
}

TEST_F(TokenCounting, TheEngineTemplatesThenTokenizesWithoutASlot) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s);
  server.load("tiny");
  auto plain = server.libraryModel("tiny");
  plain.capabilities.chat = true;  // and no vision
  server.catalog->add(plain);
  const json body = {{"model", "tiny"},
                     {"system", "Be brief."},
                     {"stream", true},
                     {"messages", {{{"role", "user"}, {"content", "hi/there"}}}}};

  // No max_tokens needed; the stand-in's template is "<|role|>content\n"
  // per message and "<|assistant|>", one token per byte plus a start token.
  auto verdict = countOf(server, body);
  const std::string prompt = "<|system|>Be brief.\n<|user|>hi/there\n<|assistant|>";
  EXPECT_EQ(verdict["count"], json({{"input_tokens", prompt.size() + 1}})) << verdict.dump();
  auto templated = server.recorded("/apply-template");
  ASSERT_EQ(templated.size(), 1u);
  auto sent = json::parse(templated[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "tiny");
  // The body asked to stream, so this shows that members which matter only for generating are
  // taken out before the engine is asked to template.
  EXPECT_FALSE(sent.contains("stream") || sent.contains("stream_options") || sent.contains("max_tokens"));
  auto tokenized = server.recorded("/tokenize");
  ASSERT_EQ(tokenized.size(), 1u);
  // The templated text must reach the tokenizer unchanged, or the count would belong to a
  // different prompt than the one a generation uses.
  EXPECT_EQ(json::parse(tokenized[0]["body"].get<std::string>()), json({{"content", prompt}, {"add_special", true}}));
  EXPECT_EQ(server.lastEntry("/v1/messages/count_tokens")->modelID, "tiny");

  // max_tokens 0 is ignored; the reply holds exactly one key.
  json withZero = body;
  withZero["max_tokens"] = 0;
  // Posted directly rather than through the client library, because the exact bytes of the reply
  // are compared.
  auto reply = server.post("/v1/messages/count_tokens", withZero);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"input_tokens\":" + std::to_string(prompt.size() + 1) + "}");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");

  // An image for a model without vision.
  json image = body;
  image["messages"][0]["content"] = {
      {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA"}}}}};
  verdict = countOf(server, image);
  EXPECT_EQ(verdict["failure"]["status"], 400) << verdict.dump();
  EXPECT_EQ(verdict["failure"]["message"],
            "This model can't read images. Pick a model with vision, or send text only.");

  // A failing tokenize call.
  server.script(json::array({{{"route", "/tokenize"},
                              {"status", 500},
                              {"body", json({{"error", {{"message", "tokenizer broke"}}}}).dump()}}}));
  verdict = countOf(server, body);
  EXPECT_EQ(verdict["failure"]["status"], 500) << verdict.dump();
  EXPECT_EQ(verdict["failure"]["type"], "api_error");
  EXPECT_THAT(verdict["failure"]["message"].get<std::string>(), testing::StartsWith("Couldn't count tokens: "));

  // A generation holding the only slot does not hold the count up: the count
  // is answered while the generation still runs.
  server.script(json::array({{{"steps", {{{"content", "slow"}}, {{"pause_ms", 3000}}, {{"finish", "stop"}}}}}}));
  // Set after the generation's reply has come back, so reading false once the count is in shows
  // that the count did not wait for it. The scripted 3000 ms pause leaves the time for that.
  std::atomic<bool> generationDone = false;
  auto generation = std::async(std::launch::async, [&] {
    auto r = server.post("/v1/messages",
                         {{"model", "tiny"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
    generationDone = true;
    return r.status;
  });
  while (server.recorded("/v1/chat/completions").empty()) std::this_thread::sleep_for(10ms);
  // Sent once the engine has recorded the generation's request, so the slot is in use by then. The
  // flag has to be checked before generation.get(), which blocks until the generation ends.
  reply = server.post("/v1/messages/count_tokens", body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(generationDone.load());
  EXPECT_EQ(generation.get(), 200);
}

// On the helper engine the count is the helper's own tokenize (with special
// tokens) of the flattened text of the translated request.
TEST_F(TokenCounting, TheHelperCountsTheFlattenedRequest) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  tinymodel::writeFolder(server.folder() / "tiny-model", tinymodel::TinyModelOptions{});
  const auto loaded = server.load("tiny", 1, true, server.folder() / "tiny-model");
  const json body = {
      {"model", "tiny"},
      {"system", "You are a tiny model."},
      {"messages",
       {{{"role", "user"}, {"content", "What is the weather?"}},
        {{"role", "assistant"},
         {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "weather"}, {"input", {{"city", "Oslo"}}}}}}},
        {{"role", "user"},
         {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "sunny"}}}}}}},
      {"tools", {{{"name", "weather"}, {"input_schema", {{"type", "object"}}}}}}};

  const auto verdict = countOf(server, body);
  // A failed call has no "count" member, so the test stops here with the whole verdict printed
  // instead of throwing at the conversion below.
  ASSERT_TRUE(verdict["count"].is_object()) << verdict.dump();
  const auto counted = verdict["count"]["input_tokens"].get<std::int64_t>();

  APIServerKit::AnthropicRoutes::TranslationOptions options;
  // The body carries no max_tokens, which the count route accepts, so the translation here must
  // not insist on it either.
  options.requireMaxTokens = false;
  // Translates and flattens the same body again, then asks the helper directly to tokenize the
  // result. The route's number is thus compared with a second measurement, not with a constant
  // that would change with the tiny model's vocabulary.
  auto request = APIServerKit::AnthropicRoutes::translateRequest(*value(body).objectValue(), "tiny", options);
  const std::string text = APIServerKit::AnthropicRoutes::tokenCountText(JSONValue(request));
  EXPECT_THAT(text, HasSubstr("<|tool|>\nsunny"));
  http::ClientRequest tokenize;
  tokenize.method = "POST";
  tokenize.url = EngineKit::EngineClient::baseURL(static_cast<int>(loaded.port)) + "/tokenize";
  tokenize.headers.set("Content-Type", "application/json");
  tokenize.body = json({{"content", text}, {"add_special", true}}).dump();
  const auto own = http::Client().send(tokenize);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(counted, static_cast<std::int64_t>(json::parse(own.body)["tokens"].size()));
  // Equality alone would also hold if both sides had counted an empty text; this lower bound rules
  // that out.
  EXPECT_GT(counted, 10);
}

}  // namespace
}  // namespace token_count
}  // namespace DialectTests
