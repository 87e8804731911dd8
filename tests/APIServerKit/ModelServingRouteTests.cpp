// A model-serving route of the tests' own, mounted behind the whole chain,
// walks the server core's steps (body, resolution, automatic loading, engine
// target, slot, idle limit) against the real engine manager running the
// llama-server stand-in, and relays the engine's chat chunks as events. The
// OpenAI route shows automatic loading through the same manager.
#include "DialectFixture.hpp"

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/models/SlotLease.hpp>

#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <http/RequestContext.hpp>
#include <http/Router.hpp>

#include <gmock/gmock.h>

namespace DialectTests {
namespace {

conc::Task<void> pumpChatChunks(conc::AsyncStream<EngineKit::ChatChunk> chunks,
                                const std::function<bool(std::string)>* yield) {
  while (auto chunk = co_await chunks.next())
    if (!(*yield)(chunk->content)) co_return;
}

// POST /test/serve {"model": name}: one event per content piece, then "end".
void mountServingRoute(http::Router& router, const APIServerKit::RouteEnvironment& environment) {
  router.post("/test/serve", [environment](http::RequestContext& request) {
    auto body = APIServerKit::readJSONObjectBody(request);
    std::optional<std::string> name;
    if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();
    const APIServerKit::ModelResolver resolver{environment.engines, environment.catalog,
                                               [environment] { return environment.aliases(); }, std::nullopt};
    const auto resolved = resolver.resolve(name, true);
    APIServerKit::requireTextModel(resolved, *environment.catalog);
    const auto target = APIServerKit::makeEngineTarget(resolved, request, environment);
    std::shared_ptr<APIServerKit::SlotLease> lease =
        APIServerKit::SlotLease::acquire(target.queue, request.cancellation());
    EngineKit::ChatRequest chat(target.model.request.modelID.rawValue(),
                                {EngineKit::ChatMessage(EngineKit::ChatRole::user, "hi")});
    auto chunks = std::make_shared<conc::AsyncStream<EngineKit::ChatChunk>>(target.client.streamChat(chat));
    std::shared_ptr<APIServerKit::RelayedStream> relay = APIServerKit::StreamIdleTimeout::relay(
        [chunks](const std::function<bool(std::string)>& yield, http::Cancellation& cancellation) {
          auto task = conc::spawn(conc::globalExecutor(), pumpChatChunks(std::move(*chunks), &yield));
          cancellation.onCancel([task] { task.cancel(); });
          task.get();
        },
        environment.streamIdleTimeout);
    return http::eventStream([lease, relay](http::BodyWriter& writer) {
      try {
        while (auto piece = relay->next())
          if (!piece->empty() && !writer.write(http::sseEvent(*piece))) break;
        writer.write(http::sseEvent("end"));
      } catch (const APIServerKit::StreamIdleTimeout::Expired&) {
        writer.write(http::sseEvent("expired"));
      }
      lease->release();
    });
  });
}

class ModelServingRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(ModelServingRoute, WalksTheStepsAgainstTheEngineManager) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(400ms, mountServingRoute);
  server.catalog->add(server.libraryModel("owner/library"));

  // A library model is loaded on the way, and its stream relayed.
  auto reply = server.post("/test/serve", json{{"model", "owner/library"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "data: Hello\n\ndata:  from\n\ndata:  the\n\ndata:  stand-in.\n\ndata: end\n\n");
  EXPECT_EQ(reply.header("Server"), "ORVANE");
  EXPECT_EQ(server.lastEntry("/test/serve")->modelID, "owner/library");
  auto loaded = conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].request.modelID.rawValue(), "owner/library");

  // A silent engine ends the relay at the idle limit.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"pause_ms", 1500}}, {{"done", true}}}}}}));
  reply = server.post("/test/serve", json{{"model", "owner/library"}});
  EXPECT_EQ(reply.body, "data: a\n\ndata: expired\n\n");
  // ... and its slot is free again for the next request.
  reply = server.post("/test/serve", json{{"model", "owner/library"}});
  EXPECT_THAT(reply.body, testing::EndsWith("data: end\n\n"));

  // Bodies that are not objects, and a model that cannot be named.
  for (const std::string body : {"", "null", "[1]", "7"}) {
    reply = server.send("POST", "/test/serve", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.document()["error"]["message"], "The request body must be a JSON object.");
  }
  EXPECT_EQ(server.post("/test/serve", json{{"model", "nope"}}).status, 200);  // the only chat model serves it
}

TEST_F(ModelServingRoute, AutomaticLoadingThroughTheOpenAIRoute) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.catalog->add(server.libraryModel("owner/first"));
  server.catalog->add(server.libraryModel("owner/second"));
  const json chat = {
      {"model", "owner/first"}, {"keep_alive", 30}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  auto reply = server.post("/v1/chat/completions", chat);
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto health = server.send("GET", "/health").document();
  EXPECT_EQ(health["current_model"], "owner/first");
  EXPECT_NEAR(health["unload_in_seconds"].get<double>(), 30, 2);

  server.change([](auto& s) { s.autoLoad = false; });
  json other = chat;
  other["model"] = "owner/second";
  reply = server.post("/v1/chat/completions", other);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("Retry-After"), "60");
  EXPECT_EQ(reply.document()["error"]["message"],
            "Model owner/second isn't loaded and auto-load is off. Load it in Orvane, or turn on \"Auto-load models "
            "on request\" in Settings → Developer.");
  EXPECT_EQ(conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get().size(), 1u);
}

}  // namespace
}  // namespace DialectTests
