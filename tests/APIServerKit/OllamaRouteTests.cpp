// The Ollama routes that describe models and compute embeddings: the shared
// model facts, the version, listings and details through the official
// `ollama` client against the llama-server stand-in, and api/embed and
// api/embeddings against the stand-in and the real helper program on a tiny
// embedding model.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <StorageKit/ServedModel.hpp>

#include <gmock/gmock.h>

#include "TinyEmbedder.hpp"

#include <regex>

namespace DialectTests {
namespace ollama_routes {
namespace {

using namespace APIServerKit::OllamaRoutes;
using testing::HasSubstr;

// Goes through the kit's own encoder and then a second parser, so the comparisons below are made
// on parsed values and not on member order or spacing.
json asJSON(const EngineKit::JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

TEST(OllamaModelFacts, DetailsCapabilitiesTimesAndDigests) {
  // With no library entry each member is still present, only empty. Later tests compare whole
  // `details` objects with this same null result for models the library doesn't know.
  EXPECT_EQ(asJSON(ollamaDetails(nullptr)), json({{"parent_model", ""},
                                                  {"format", ""},
                                                  {"family", ""},
                                                  {"families", json::array()},
                                                  {"parameter_size", ""},
                                                  {"quantization_level", ""}}));
  // Only the format is set here. The empty architecture must give an empty `families` list, not a
  // list holding one empty string.
  StorageKit::ServedModel gguf;
  gguf.format = OrvaneCore::ModelFormat::gguf;
  EXPECT_EQ(asJSON(ollamaDetails(&gguf))["format"], "gguf");
  EXPECT_EQ(asJSON(ollamaDetails(&gguf))["families"], json::array());
  StorageKit::ServedModel mlx;
  mlx.format = OrvaneCore::ModelFormat::mlx;
  mlx.arch = "qwen3";
  mlx.quant = "4bit";
  const auto details = asJSON(ollamaDetails(&mlx));
  EXPECT_EQ(details["format"], "mlx");
  EXPECT_EQ(details["family"], "qwen3");
  EXPECT_EQ(details["families"], json::array({"qwen3"}));
  EXPECT_EQ(details["quantization_level"], "4bit");

  struct Case {
    std::optional<OrvaneCore::ModelCapabilities> capabilities;
    json names;
  };
  // Takes a setter and returns an optional, so that a table row can switch on just the flags it is
  // about and sit beside the `std::nullopt` row.
  auto caps = [](auto set) {
    OrvaneCore::ModelCapabilities c;
    set(c);
    return std::optional(c);
  };
  // Unknown capabilities count as a plain completion model. Embeddings win over rerank and chat,
  // and rerank wins over vision: those two rows give a single name. Otherwise "completion" comes
  // first, followed by tools, vision and thinking in that fixed order, whatever order the flags
  // were set in. Coding, chat and documents add no name of their own.
  const std::vector<Case> cases = {
      {std::nullopt, {"completion"}},
      {caps([](auto& c) { c.embeddings = c.rerank = c.chat = true; }), {"embedding"}},
      {caps([](auto& c) { c.rerank = c.vision = true; }), {"rerank"}},
      {caps([](auto& c) { c.toolCalling = c.reasoning = c.coding = true; }), {"completion", "tools", "thinking"}},
      {caps([](auto& c) { c.toolCalling = c.vision = c.reasoning = true; }),
       {"completion", "tools", "vision", "thinking"}},
      {caps([](auto& c) { c.chat = c.documents = true; }), {"completion"}},
  };
  for (const auto& c : cases) EXPECT_EQ(asJSON(ollamaCapabilities(c.capabilities)), c.names) << c.names;

  using namespace std::chrono;
  // Midnight UTC of 4 March 2025; the times added below give 05:06:07.089. The milliseconds always
  // take three digits, so 89 becomes 089 and a whole second still ends in .000.
  const auto day = sys_days(year(2025) / 3 / 4);
  EXPECT_EQ(ollamaTimestamp(day + 5h + 6min + 7s + 89ms), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(ollamaTimestamp(day + 5h + 6min + 7s), "2025-03-04T05:06:07.000Z");
  // The SHA-256 of the three bytes "abc" in lowercase hex, with no prefix in front. The listings
  // below use the same function on the model's name.
  EXPECT_EQ(ollamaDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class OllamaRoutes : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite. The client is dropped at once, so only what
  // its construction leaves behind in the process can matter to the tests.
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(OllamaRoutes, VersionListingsAndDetailsThroughTheClient) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  // Each field gets its own recognisable value, so that an expectation further down can be traced
  // to one source: 1234 for the size, 32768 for the model's maximum context.
  auto described = server.libraryModel("lib/a");
  described.capabilities.toolCalling = true;
  described.capabilities.reasoning = true;
  described.sizeBytes = 1234;
  described.quant = "Q4_K_M";
  described.arch = "llama";
  described.maxContext = 32768;
  server.catalog->add(described);
  // Stays in the library without being loaded, so it must appear among the tags but not among the
  // running models.
  auto embedder = server.libraryModel("lib-emb");
  embedder.capabilities.embeddings = true;
  server.catalog->add(embedder);
  server.load("lib/a");
  // Loaded without a library entry. The returned record is kept because its load time is the date
  // the listing falls back to.
  const auto loose = server.load("loose");
  // `get()` waits until the keep-alive is in place, otherwise the listing could be taken before
  // it. The limited time here and the endless one below lead to the two forms of `expires_at`.
  conc::spawn(conc::globalExecutor(),
              server.manager->setKeepAlive(EngineKit::KeepAlive::ofDuration(10min), OrvaneCore::OrvaneModelID("lib/a")))
      .get();
  conc::spawn(conc::globalExecutor(),
              server.manager->setKeepAlive(EngineKit::KeepAlive::forever(), OrvaneCore::OrvaneModelID("loose")))
      .get();

  // One run of the script makes the version, list, ps and show calls, and the verdict holds the
  // outcome of each under its own key.
  auto verdict = runOllamaClient(server, "listings", {{"ORVANE_MODEL", "lib/a"}});
  EXPECT_EQ(verdict["version"], json({{"version", "0.40.0"}}));
  // A reference into `verdict`, like `running` and `show` below. All three end with the next
  // assignment to `verdict`, so checks that use them must stay above it.
  const auto& tags = verdict["list"]["models"];
  // Has to be an ASSERT: the elements are read by index right after it, and reading past the end
  // of a constant JSON array is undefined.
  ASSERT_EQ(tags.size(), 3u) << verdict.dump();
  EXPECT_EQ(tags[0]["name"], "lib/a");
  EXPECT_EQ(tags[0]["size"], 1234);
  EXPECT_EQ(tags[0]["digest"], ollamaDigest("lib/a"));
  EXPECT_EQ(tags[0]["details"]["family"], "llama");
  EXPECT_EQ(tags[0]["modified_at"], "1970-01-01T00:00:01.900Z");  // the library's date
  // The library's models come first and the loaded one without an entry last. `lib/a` is both in
  // the library and loaded, yet is listed once.
  EXPECT_EQ(tags[1]["name"], "lib-emb");
  EXPECT_EQ(tags[2]["name"], "loose");
  EXPECT_EQ(tags[2]["model"], "loose");
  EXPECT_EQ(tags[2]["size"], 0);
  EXPECT_EQ(tags[2]["details"], asJSON(ollamaDetails(nullptr)));
  EXPECT_EQ(tags[2]["modified_at"], ollamaTimestamp(loose.loadedAt));

  const auto& running = verdict["ps"]["models"];
  ASSERT_EQ(running.size(), 2u) << verdict.dump();
  EXPECT_EQ(running[0]["name"], "lib/a");
  EXPECT_EQ(running[0]["size"], 1234);
  EXPECT_EQ(running[0]["size_vram"], 1234);
  // The context of the running engine, not the 32768 the library states as the model's maximum;
  // that number shows up in `model_info` below.
  EXPECT_EQ(running[0]["context_length"], 4096);
  // The moment depends on the clock, so only its form is checked. `regex_match` needs the whole
  // string to fit, so a missing millisecond part or another zone suffix would fail.
  EXPECT_TRUE(std::regex_match(running[0]["expires_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << running[0]["expires_at"];
  EXPECT_EQ(running[1]["name"], "loose");
  EXPECT_EQ(running[1]["size"], 0);
  EXPECT_EQ(running[1]["size_vram"], 0);
  // A model kept forever has no expiry, and the year 1 stands for that.
  EXPECT_EQ(running[1]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(running[1]["context_length"], 4096);
  EXPECT_EQ(running[1]["digest"], tags[2]["digest"]);

  const auto& show = verdict["show"]["result"];
  // The second key is built from the architecture, so "llama" gives `llama.context_length`.
  // Without these facts the object is empty, as the two models further down show.
  EXPECT_EQ(show["model_info"], json({{"general.architecture", "llama"}, {"llama.context_length", 32768}}))
      << verdict.dump();
  EXPECT_EQ(show["capabilities"], json({"completion", "tools", "thinking"}));
  EXPECT_EQ(show["modified_at"], "1970-01-01T00:00:01.900Z");
  for (const char* empty : {"modelfile", "parameters", "template", "license"}) EXPECT_EQ(show[empty], "") << empty;

  verdict = runOllamaClient(server, "listings", {{"ORVANE_MODEL", "loose"}});
  EXPECT_EQ(verdict["show"]["result"]["model_info"], json::object());
  // Without a library entry the capabilities are unknown, which gives the same answer as the
  // `std::nullopt` row of the first test.
  EXPECT_EQ(verdict["show"]["result"]["capabilities"], json({"completion"}));
  EXPECT_EQ(verdict["show"]["result"]["details"], asJSON(ollamaDetails(nullptr)));
  verdict = runOllamaClient(server, "listings", {{"ORVANE_MODEL", "lib-emb"}});
  EXPECT_EQ(verdict["show"]["result"]["capabilities"], json({"embedding"}));
  EXPECT_EQ(verdict["show"]["result"]["model_info"], json::object());

  // An unknown model: the client raises the server's message.
  verdict = runOllamaClient(server, "listings", {{"ORVANE_MODEL", "nobody"}});
  EXPECT_EQ(verdict["show"]["failure"]["status"], 404) << verdict.dump();
  EXPECT_THAT(verdict["show"]["failure"]["message"].get<std::string>(),
              HasSubstr("The model \"nobody\" isn't downloaded"));

  // Which member names the model.
  EXPECT_EQ(server.post("/api/show", {{"name", "loose"}}).status, 200);
  // An empty `model` counts as given, so it is refused and `name` isn't tried. A `model` that is
  // no string, as in the request after this one, is passed over and `name` decides.
  auto reply = server.post("/api/show", {{"model", ""}, {"name", "loose"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.document(), json({{"error", "`model` is required."}}));
  EXPECT_EQ(server.post("/api/show", {{"model", 5}, {"name", "loose"}}).status, 200);
  EXPECT_EQ(server.lastEntry("/api/show")->modelID, "loose");

  // A failing library empties only what comes from it.
  server.catalog->setFailing(true);
  // `lib-emb` is known from the library alone and drops out, which leaves the two loaded models.
  // `lib/a` stays, but its size falls from 1234 to 0.
  const auto failing = server.send("GET", "/api/tags").document();
  ASSERT_EQ(failing["models"].size(), 2u);
  EXPECT_EQ(failing["models"][0]["size"], 0);
}

TEST_F(OllamaRoutes, EmbeddingsReshapedFromTheEnginesAnswer) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  // The flag has to be set on the request before it is loaded, so the request is built first and
  // changed here.
  auto r = server.loadRequest("emb");
  r.embeddingsOnly = true;
  server.load(r);

  // Names no model, and the answer comes from `emb`, the one that is loaded.
  auto reply = server.post("/api/embed", {{"input", "abc"}, {"truncate", true}, {"keep_alive", "1h"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = reply.document();
  EXPECT_EQ(doc["model"], "emb");
  EXPECT_EQ(doc["embeddings"], json::parse("[[3.0,1.0,0.5]]"));
  EXPECT_GT(doc["total_duration"].get<std::int64_t>(), 0);
  EXPECT_EQ(doc["load_duration"], 0);
  EXPECT_EQ(doc["prompt_eval_count"], 3);
  auto sent = server.recorded("/v1/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  // The engine gets only the model, filled in by the server, and the input. `truncate` and
  // `keep_alive` are not passed on.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"model", "emb"}, {"input", "abc"}}));
  // One hour is 3600 seconds; the tolerance of 2 covers the time that passes between the two
  // requests.
  EXPECT_NEAR(server.send("GET", "/health").document()["unload_in_seconds"].get<double>(), 3600, 2);

  doc = server.post("/api/embed", {{"model", "emb"}, {"input", {"a", "bcd"}}}).document();
  EXPECT_EQ(doc["embeddings"], json::parse("[[1.0,1.0,0.5],[3.0,1.0,0.5]]"));
  // One token for "a" and three for "bcd".
  EXPECT_EQ(server.lastEntry("/api/embed")->tokens, 4);
  // The older route answers with a single vector even for a list. 2.0 is the length of "ab", so it
  // is the first text's, and the reply has no model or statistics beside it.
  doc = server.post("/api/embeddings", {{"prompt", {"ab", "c"}}}).document();
  EXPECT_EQ(doc, json::parse(R"({"embedding":[2.0,1.0,0.5]})"));

  struct Case {
    const char* path;
    json body;
    int status;
    std::string message;
  };
  // A value of the wrong type gets the same text as a missing one, and each route reads only its
  // own member: `input` doesn't stand in for `prompt`.
  const std::vector<Case> refusals = {
      {"/api/embed", {{"model", "emb"}}, 400, "`input` is required."},
      {"/api/embed", {{"input", 42}}, 400, "`input` is required."},
      {"/api/embeddings", {{"input", "x"}}, 400, "`prompt` is required."},
      {"/api/embed",
       {{"input", "x"}, {"keep_alive", true}},
       400,
       "`keep_alive` must be a number of seconds or a duration such as \"5m\"."},
  };
  for (const auto& c : refusals) {
    reply = server.post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.document(), json({{"error", c.message}})) << c.body;
  }

  // The replies are used up in this order, one for each request to the engine, so the three
  // requests below must keep their order. The last goes through `/api/embeddings`, which reaches
  // the same engine route.
  server.script(json::array(
      {{{"route", "/v1/embeddings"}, {"body", "{}"}},
       {{"route", "/v1/embeddings"}, {"status", 500}, {"body", json({{"error", {{"message", "no memory"}}}}).dump()}},
       {{"route", "/v1/embeddings"}, {"status", 404}, {"content_type", "text/plain"}, {"body", "nope"}}}));
  doc = server.post("/api/embed", {{"input", "x"}}).document();
  // A successful engine reply without data or usage gives an empty list and a zero count, not an
  // error.
  EXPECT_EQ(doc["embeddings"], json::array());
  EXPECT_EQ(doc["prompt_eval_count"], 0);
  reply = server.post("/api/embed", {{"input", "x"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.document(), json({{"error", "no memory"}}));
  reply = server.post("/api/embeddings", {{"prompt", "x"}});
  EXPECT_EQ(reply.status, 404);
  // The engine's body isn't JSON, so there is no message to take over and the text is made from
  // the status.
  EXPECT_EQ(reply.document(), json({{"error", "The engine returned 404."}}));

  {
    // The block ends the lock before the next request, whose handling may need the same mutex.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "emb";
  }
  reply = server.post("/api/embed", {{"input", "x"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_THAT(reply.document()["error"].get<std::string>(),
              testing::StartsWith("The engine for emb isn't responding: "));
}

// The real helper program's vectors through the `ollama` client.
TEST_F(OllamaRoutes, EmbedAndEmbeddingsFromTheHelperProgram) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  loadTinyEmbedder(server);

  auto one =
      runOllamaClient(server, "embed", {{"ORVANE_MODEL", "tiny-embed"}, {"ORVANE_BODY", R"({"input":"hello"})"}});
  const auto& single = one["result"];
  ASSERT_EQ(single["embeddings"].size(), 1u) << one.dump();
  EXPECT_EQ(single["embeddings"][0].size(), 16u);
  EXPECT_EQ(single["model"], "tiny-embed");
  EXPECT_GT(single["total_duration"].get<std::int64_t>(), 0);
  EXPECT_EQ(single["load_duration"], 0);
  EXPECT_GT(single["prompt_eval_count"].get<std::int64_t>(), 0);

  // "hello" comes second here, so the comparison below also proves that vectors keep the order of
  // their inputs.
  auto two = runOllamaClient(server, "embed",
                             {{"ORVANE_MODEL", "tiny-embed"}, {"ORVANE_BODY", R"({"input":["other text","hello"]})"}});
  ASSERT_EQ(two["result"]["embeddings"].size(), 2u) << two.dump();
  auto legacy =
      runOllamaClient(server, "embeddings", {{"ORVANE_MODEL", "tiny-embed"}, {"ORVANE_BODY", R"({"prompt":"hello"})"}});
  const auto& vector = legacy["result"]["embedding"];
  ASSERT_EQ(vector.size(), 16u) << legacy.dump();
  for (std::size_t i = 0; i < vector.size(); ++i) {
    // The vector from the older route must match both the single and the batched one. The
    // tolerance leaves room for small floating-point differences between runs.
    EXPECT_NEAR(vector[i].get<double>(), single["embeddings"][0][i].get<double>(), 1e-5) << i;
    EXPECT_NEAR(vector[i].get<double>(), two["result"]["embeddings"][1][i].get<double>(), 1e-5) << i;
  }
}

}  // namespace
}  // namespace ollama_routes
}  // namespace DialectTests
