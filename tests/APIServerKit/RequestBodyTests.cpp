/*
 * Checks how request bodies are read and which ones are refused. The first three tests call the
 * reading functions directly: `body` builds the members, and `refusal` turns a thrown `APIError`
 * into its message, so that the exact wording can be compared. The last test sends real HTTP
 * requests through a router with the error middleware, which shows the same kind of refusal as the
 * JSON a client receives. The tests share no state; each builds its own catalogue or server.
 */
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/middleware/ErrorShapeMiddleware.hpp>
#include <APIServerKit/models/RequestBody.hpp>

#include <StorageKit/ServedModel.hpp>
#include <http/Client.hpp>
#include <http/RequestContext.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

using namespace APIServerKit;
using namespace std::chrono_literals;
using EngineKit::JSONValue;
using EngineKit::KeepAlive;

namespace {

// The dereference needs no check because the value was just built as an object. Returning by value
// copies the members out before the temporary is destroyed.
RequestBody body(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  return *JSONValue::object(members).objectValue();
}

// Also checks that each refusal has status 400 and no code, so callers compare the message alone.
// If nothing is thrown, the returned "(accepted)" makes the comparison fail readably; other
// exceptions escape and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const APIError& e) {
    EXPECT_EQ(e.status, 400u);
    EXPECT_FALSE(e.code);
    return e.message;
  }
  return "(accepted)";
}

class ListedCatalog : public StorageKit::ModelCatalog {
 public:
  std::vector<StorageKit::ServedModel> served;
  // Makes the listing throw, to show what happens when the catalogue can't be read.
  bool fail = false;
  std::optional<StorageKit::LocalModel> model(const std::string&, const std::map<std::string, std::string>&) override {
    return std::nullopt;
  }
  std::vector<StorageKit::ServedModel> servedModels() override {
    if (fail) throw std::runtime_error("database is locked");
    return served;
  }
};

}  // namespace

// Missing and null both give no value, which stays distinct from false. Nothing is converted: the
// number 1 and the text "true" are refused.
TEST(RequestBody, StreamFlag) {
  EXPECT_EQ(streamFlag({}), std::nullopt);
  EXPECT_EQ(streamFlag(body({{"stream", nullptr}})), std::nullopt);
  EXPECT_EQ(streamFlag(body({{"stream", true}})), true);
  for (JSONValue v : {JSONValue("true"), JSONValue(1), JSONValue(JSONValue::Array{}), JSONValue::object({})})
    EXPECT_EQ(refusal([&] { streamFlag(body({{"stream", v}})); }), "`stream` must be true or false.");
}

TEST(RequestBody, KeepAliveTable) {
  auto ms = [](std::int64_t n) { return KeepAlive::ofDuration(std::chrono::milliseconds(n)); };
  // Bare numbers are seconds, also inside text: "1e3" is 1000 s. "1h30m" and "1.5h" both come to
  // 5400 s. Negative values mean forever, and 10,000,000 s is capped at 604,800,000 ms, which is 7
  // days. Case and outer spaces don't matter.
  const std::vector<std::pair<JSONValue, KeepAlive>> accepted = {{300, ms(300'000)},
                                                                 {0, ms(0)},
                                                                 {-1, KeepAlive::forever()},
                                                                 {10'000'000, ms(604'800'000)},
                                                                 {"-5m", KeepAlive::forever()},
                                                                 {"1h30m", ms(5'400'000)},
                                                                 {"1.5h", ms(5'400'000)},
                                                                 {" 5M ", ms(300'000)},
                                                                 {"250ms", ms(250)},
                                                                 {"1e3", ms(1'000'000)},
                                                                 {1.0005, ms(1000)}};
  for (const auto& [value, expected] : accepted)
    EXPECT_EQ(keepAlive(body({{"keep_alive", value}})), expected) << OrvaneCore::JSONEncoder().encode(value);

  // A space before the unit is refused, as are days, "inf" and the boolean true.
  for (JSONValue bad : {JSONValue("10 m"), JSONValue("5min"), JSONValue("1d"), JSONValue("abc"), JSONValue(""),
                        JSONValue("inf"), JSONValue(true), JSONValue::object({})}) {
    EXPECT_EQ(refusal([&] {
                keepAlive(body({{"keep_alive", bad}}));
              }),
              "`keep_alive` must be a number of seconds or a duration such as \"5m\".");
    // The message must name the member the client actually sent.
    EXPECT_EQ(refusal([&] {
                keepAlive(body({{"ttl", bad}}));
              }),
              "`ttl` must be a number of seconds or a duration such as \"5m\".");
  }
  // A null `keep_alive` gives way to `ttl`, but a real one wins over it. With neither there is no
  // value, rather than a default.
  EXPECT_EQ(keepAlive(body({{"keep_alive", nullptr}, {"ttl", "10m"}})), ms(600'000));
  EXPECT_EQ(keepAlive(body({{"keep_alive", "10m"}, {"ttl", 5}})), ms(600'000));
  EXPECT_EQ(keepAlive(body({{"model", "x"}})), std::nullopt);
}

TEST(RequestBody, TextModelRefusals) {
  ListedCatalog catalog;
  const std::string tail =
      " is an embedding or reranking model and can't write text. Use /v1/embeddings or /v1/rerank with it, or name a "
      "chat model.";
  EngineKit::LoadedModel embedder;
  embedder.request.modelID = OrvaneCore::OrvaneModelID("embedder");
  embedder.request.embeddingsOnly = true;
  EXPECT_EQ(refusal([&] { requireTextModel({embedder}, catalog); }), "embedder" + tail);
  catalog.fail = true;
  // The loaded model's own `embeddingsOnly` flag is enough, so the refusal stands even when the
  // catalogue fails.
  EXPECT_EQ(refusal([&] { requireTextModel({embedder}, catalog); }), "embedder" + tail);

  EngineKit::LoadedModel chat;
  chat.request.modelID = OrvaneCore::OrvaneModelID("chat");
  EXPECT_NO_THROW(requireTextModel({chat}, catalog));  // the failing listing does not refuse
  catalog.fail = false;
  StorageKit::ServedModel listed;
  listed.id = "chat";
  listed.capabilities.rerank = true;
  catalog.served = {listed};
  // Nothing in the loaded model says it can't write text; the refusal comes from the catalogue
  // entry with the same ID.
  EXPECT_EQ(refusal([&] { requireTextModel({chat}, catalog); }), "chat" + tail);

  StorageKit::LocalModel local;
  local.id = "lib";
  EXPECT_NO_THROW(requireTextModel({local}, catalog));
  local.capabilities.rerank = true;
  // The catalogue lists just "chat", so this refusal rests on the local model's own capabilities.
  EXPECT_EQ(refusal([&] { requireTextModel({local}, catalog); }), "lib" + tail);
}

TEST(RequestBody, JSONObjectBodiesOverHTTP) {
  http::Router router;
  router.use(ErrorShapeMiddleware{});
  // Answers with the number of members, so a reply of "2" shows that the body was parsed.
  router.post("/v1/chat/completions", [](http::RequestContext& request) {
    auto members = readJSONObjectBody(request);
    return http::Response::text(200, std::to_string(members.size()));
  });
  http::Server server(std::move(router));
  server.start();
  auto post = [&](std::string text) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(text);
    request.timeout = 120s;
    return http::Client().send(request);
  };
  const std::string notObject =
      R"({"error":{"code":null,"message":"The request body must be a JSON object.","type":"invalid_request_error"}})";
  for (const char* text : {"", "null", "[1]", "7", "{\"a\":"}) {
    auto r = post(text);
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.body, notObject) << text;
  }
  EXPECT_EQ(post(R"({"model":"m","stream":true})").body, "2");

  // The 8 bytes taken off are the JSON around the text: six before it and two after. The body is
  // then exactly at the limit, which is still accepted.
  std::string exact = "{\"a\":\"" + std::string(APIRequestContext::maxUploadBytes - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), APIRequestContext::maxUploadBytes);
  EXPECT_EQ(post(exact).body, "1");
  // A trailing space leaves the JSON valid, so the one extra byte is the sole reason for the 413.
  auto tooLarge = post(exact + " ");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(
      tooLarge.body,
      R"({"error":{"code":null,"message":"The request body is larger than 32 MB.","type":"invalid_request_error"}})");
  server.stop(1s);
}
