// The model list and the server's own management routes over real HTTP,
// against the engine manager running the llama-server stand-in.
#include "DialectFixture.hpp"

#include <gmock/gmock.h>

namespace DialectTests {
namespace {

class ModelListAndManagement : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The client is destroyed right away, so only
  // process-wide effects of creating it can reach the tests.
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(ModelListAndManagement, ModelListInBothShapes) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  EXPECT_EQ(server.send("GET", "/v1/models").body, R"({"data":[],"object":"list"})");
  // The presence of the anthropic-version header selects the other shape; an empty value is
  // enough. An empty list leaves out first_id and last_id. Comparing the raw body also fixes the
  // order of the keys.
  EXPECT_EQ(server.send("GET", "/v1/models", {}, {{"anthropic-version", ""}}).body, R"({"data":[],"has_more":false})");

  auto running = server.libraryModel("owner/running");
  // Differs from the 4096 the model is loaded with, so the checks below can tell the model's
  // maximum from the context in use.
  running.maxContext = 32768;
  running.capabilities.vision = true;
  server.catalog->add(running);
  auto idle = server.libraryModel("idle");  // no maximum context
  idle.engine = OrvaneCore::EngineID::mlx;
  server.catalog->add(idle);
  server.load("owner/running");
  // This model is never added to the catalog, so the list can know it only from the engine
  // manager.
  const auto extra = server.load("extra");

  auto list = server.send("GET", "/v1/models").document();
  // Two library models and two loaded ones make three entries, because owner/running is in both
  // groups and must be listed once.
  ASSERT_EQ(list["data"].size(), 3u);
  const auto& first = list["data"][0];
  EXPECT_EQ(first["id"], "owner/running");
  EXPECT_EQ(first["object"], "model");
  EXPECT_EQ(first["created"], 1);  // 1.9 s after 1970, truncated
  EXPECT_EQ(first["owned_by"], "owner");
  EXPECT_EQ(first["orvane"]["loaded"], true);
  EXPECT_EQ(first["orvane"]["context_length"], 32768);
  EXPECT_EQ(first["orvane"]["loaded_context_length"], 4096);
  EXPECT_EQ(first["orvane"]["engine"], "llama.cpp");
  EXPECT_EQ(first["orvane"]["capabilities"]["vision"], true);
  // Counting the flags makes this fail when one is added to or dropped from the reply.
  EXPECT_EQ(first["orvane"]["capabilities"].size(), 8u);
  const auto& second = list["data"][1];
  EXPECT_EQ(second["id"], "idle");
  EXPECT_EQ(second["orvane"]["loaded"], false);
  EXPECT_EQ(second["orvane"]["engine"], "mlx");
  // Unknown values are left out entirely, not written as null, so the test asks for the key's
  // absence.
  EXPECT_FALSE(second["orvane"].contains("context_length"));
  EXPECT_FALSE(second["orvane"].contains("loaded_context_length"));
  const auto& third = list["data"][2];  // loaded only: after the library
  EXPECT_EQ(third["id"], "extra");
  // The owner is the part of the ID before the slash, as with owner/running above; an ID without a
  // slash gives "local".
  EXPECT_EQ(third["owned_by"], "local");
  EXPECT_EQ(third["orvane"]["display_name"], "extra");
  EXPECT_FALSE(third["orvane"].contains("capabilities"));
  // With no library entry to name a maximum, the loaded context length fills both fields.
  EXPECT_EQ(third["orvane"]["context_length"], 4096);
  EXPECT_EQ(third["orvane"]["loaded_context_length"], 4096);
  // Nothing but the load time is known for such a model, so it stands in as the creation time, cut
  // to whole seconds.
  EXPECT_EQ(third["created"],
            std::chrono::duration_cast<std::chrono::seconds>(extra.loadedAt.time_since_epoch()).count());

  auto anthropic = server.send("GET", "/v1/models", {}, {{"anthropic-version", ""}});
  EXPECT_EQ(anthropic.header("Content-Type"), "application/json");
  auto shaped = anthropic.document();
  EXPECT_EQ(shaped["first_id"], "owner/running");
  EXPECT_EQ(shaped["last_id"], "extra");
  EXPECT_EQ(shaped["has_more"], false);
  // Comparing the whole object also proves that no further fields are present. The creation time
  // is the same truncated second as above, written as UTC text.
  EXPECT_EQ(shaped["data"][0], json({{"type", "model"},
                                     {"id", "owner/running"},
                                     {"display_name", "Model owner/running"},
                                     {"created_at", "1970-01-01T00:00:01Z"}}));
  // Searches the raw text, so the server's own extension object can't hide at any depth.
  EXPECT_THAT(anthropic.body, testing::Not(testing::HasSubstr("orvane")));

  // A failing library leaves the loaded models.
  server.catalog->setFailing(true);
  list = server.send("GET", "/v1/models").document();
  // "idle" disappears because only the library knew it. The other two are now described from the
  // engine manager, and the request itself must not fail.
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], "owner/running");
  EXPECT_EQ(list["data"][1]["id"], "extra");
}

TEST_F(ModelListAndManagement, StatusAndHealthWithAndWithoutModels) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto status = server.send("GET", "/orvane/v1/status").document();
  // An exact comparison, so a field added to the status reply has to be added here too.
  EXPECT_EQ(status, json({{"object", "orvane.status"},
                          {"version", "9.8.7"},
                          {"host", "127.0.0.1"},
                          {"port", 0},
                          {"auth_required", false},
                          {"auto_load", true},
                          {"models", json::array()}}));
  auto health = server.send("GET", "/health");
  // With nothing loaded, the current model and its countdown are written as null instead of being
  // left out.
  EXPECT_EQ(health.body, R"({"current_model":null,"models":[],"status":"ok","unload_in_seconds":null,)"
                         R"("version":"9.8.7"})");

  server.load("first", 2);
  std::this_thread::sleep_for(1100ms);  // loaded at a later second
  server.load("second");
  // The call is asynchronous; get() waits for it, so the keep-alive is in force before the test
  // goes on. The short one for "first" is set last, so its 0.2 s don't run down while this call is
  // being made.
  conc::spawn(conc::globalExecutor(),
              server.manager->setKeepAlive(EngineKit::KeepAlive::fromSeconds(90), OrvaneCore::OrvaneModelID("second")))
      .get();
  conc::spawn(conc::globalExecutor(),
              server.manager->setKeepAlive(EngineKit::KeepAlive::fromSeconds(0.2), OrvaneCore::OrvaneModelID("first")))
      .get();
  std::this_thread::sleep_for(100ms);

  status = server.send("GET", "/orvane/v1/status").document();
  ASSERT_EQ(status["models"].size(), 2u);
  EXPECT_EQ(status["models"][0]["id"], "first");
  // The two slots come from the second argument of load above.
  EXPECT_EQ(status["models"][0]["parallel_slots"], 2);
  EXPECT_EQ(status["models"][0]["active_requests"], 0);
  EXPECT_EQ(status["models"][0]["queued_requests"], 0);
  EXPECT_EQ(status["models"][0]["engine"], "llama.cpp");
  EXPECT_EQ(status["models"][0]["engine_version"], "b12451");
  EXPECT_EQ(status["models"][0]["context_length"], 4096);
  EXPECT_TRUE(status["models"][0]["loaded_at"].get<std::string>().ends_with("Z"));

  health = server.send("GET", "/health");
  auto document = health.document();
  // The current model is the one loaded last, and the countdown beside it is that model's own: 90
  // s, with 2 s of tolerance for the time the test itself takes.
  EXPECT_EQ(document["current_model"], "second");
  EXPECT_NEAR(document["unload_in_seconds"].get<double>(), 90, 2);
  ASSERT_EQ(document["models"].size(), 2u);
  // Past its deadline but perhaps not unloaded yet: never below zero.
  if (!document["models"][0]["unload_in_seconds"].is_null()) {
    EXPECT_GE(document["models"][0]["unload_in_seconds"].get<std::int64_t>(), 0);
  }

  // From here on the server reports that it needs a key, so the record must be installed before
  // the next request, which then sends the matching key.
  server.change([](auto& s) { s.bind = APIServerKit::BindMode::allInterfaces; });
  auto [record, key] = APIServerKit::APIKeyStore::generate("ci");
  server.setKeys({record});
  status = server.send("GET", "/orvane/v1/status", {}, {{"Authorization", "Bearer " + key}}).document();
  EXPECT_EQ(status["host"], "0.0.0.0");
  EXPECT_EQ(status["auth_required"], true);
}

TEST_F(ModelListAndManagement, LoadAndUnloadByID) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.change([](auto& s) {
    // With automatic loading off, the load route is the only thing in this test that can bring a
    // model up.
    s.autoLoad = false;
    s.aliases = {{"short", "owner/name"}};
  });
  server.catalog->add(server.libraryModel("owner/name"));

  // The ID itself contains a slash, so the route must take everything between "models/" and the
  // final "/load" as the ID.
  auto reply = server.send("POST", "/orvane/v1/models/owner/name/load");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"engine":"llama.cpp","id":"owner/name","status":"loaded"})");
  // Already loaded: answered at once, written with the slash encoded too.
  reply = server.send("POST", "/orvane/v1/models/owner%2Fname/load");
  EXPECT_EQ(reply.status, 200);
  // Still one model: the second request found the first one's model instead of starting another.
  EXPECT_EQ(conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get().size(), 1u);

  // The alias points to a model that is loaded, yet unloading goes by the literal ID, and the
  // message repeats the name as it was sent.
  reply = server.send("POST", "/orvane/v1/models/short/unload");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.document()["error"]["code"], "model_not_loaded");
  EXPECT_EQ(reply.document()["error"]["message"], "short isn't loaded.");

  reply = server.send("POST", "/orvane/v1/models/owner%2Fname/unload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"engine":"llama.cpp","id":"owner/name","status":"unloaded"})");
  // The model is already gone when the reply arrives, so a client may rely on "unloaded" without
  // polling.
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get().empty());
  reply = server.send("POST", "/orvane/v1/models/owner/name/unload");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.document()["error"]["code"], "model_not_loaded");

  // An empty ID between the slashes still reaches the route and gets its own message, while a path
  // with no ID segment, or with an unknown action, is a plain 404.
  reply = server.send("POST", "/orvane/v1/models//load");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.document()["error"]["message"], "Missing model ID.");
  EXPECT_EQ(server.send("POST", "/orvane/v1/models/load").status, 404);
  EXPECT_EQ(server.send("POST", "/orvane/v1/models/owner/name/reload").status, 404);
  reply = server.send("POST", "/orvane/v1/models/unknown/load");
  EXPECT_EQ(reply.status, 404);
  // A name that no model has is told apart from a model that merely isn't loaded, though both
  // answer 404; clients must look at the code.
  EXPECT_EQ(reply.document()["error"]["code"], "model_not_found");
}

}  // namespace
}  // namespace DialectTests
