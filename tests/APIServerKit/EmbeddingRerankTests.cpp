// The embeddings and rerank routes over real HTTP: the choice of the serving
// model among loaded and library models (the llama-server stand-in behind the
// real engine manager), the rerank reply built from the engine's scores, and
// vectors from the real helper program on a tiny embedding model through the
// official `openai` client.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <gmock/gmock.h>

#include "TinyEmbedder.hpp"

#include <regex>

namespace DialectTests {
namespace embedding_routes {
namespace {

using testing::HasSubstr;

// The fixture holds no state of its own. Each test builds its own DialectServer, so loaded models,
// catalogue entries and recorded requests don't carry over from one test to the next.
class EmbeddingRoutes : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite and not before each one. The
  // client is a local that is gone on return, so tests can't use it as a shared object.
  static void SetUpTestSuite() { http::Client warmUp; }
};

// Starts from the fixture's usual load request and overwrites both flags, whatever they held. The
// flags are independent: true/false gives an embedder, false/true a reranker, and true/true the
// mixed case that the model choice treats as a reranker.
EngineKit::LoadedModel loadFor(DialectServer& server, const std::string& id, bool embeddings, bool reranking) {
  auto r = server.loadRequest(id);
  r.embeddingsOnly = embeddings;
  r.reranking = reranking;
  return server.load(r);
}

// Takes the list of loaded models first, then unloads them one by one, waiting for each. When it
// returns, the listed models are gone and the next step can start from an empty engine.
void unloadAll(DialectServer& server) {
  for (const auto& m : conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get())
    conc::spawn(conc::globalExecutor(), server.manager->unload(m.request.modelID)).get();
}

// Builds a library entry with one capability switched on. The conditional yields the field itself,
// not a copy, so the assignment lands in m. The caller still has to hand the result to the
// catalogue.
StorageKit::LocalModel suitable(DialectServer& server, const std::string& id, bool reranking) {
  auto m = server.libraryModel(id);
  (reranking ? m.capabilities.rerank : m.capabilities.embeddings) = true;
  return m;
}

// The model the engine was asked for by the last request on `path`.
std::string servedBy(DialectServer& server, const std::string& path) {
  auto sent = server.recorded(path);
  // Calling back() on an empty list would be undefined. The text returned instead makes a failed
  // comparison say that no engine was reached.
  if (sent.empty()) return "(nothing reached an engine)";
  // The record keeps the body as a string of JSON, so it needs a parse of its own before the model
  // can be read.
  return json::parse(sent.back()["body"].get<std::string>())["model"];
}

json errorOf(const Reply& reply) { return reply.document()["error"]; }

// One server goes through the whole test and every part builds on the state left by the one
// before: empty library, three rerankers, one downloaded embedder, one loaded embedder, then mixed
// models. The parts can't be reordered or run alone.
TEST_F(EmbeddingRoutes, ModelChoiceAmongLoadedAndLibraryModels) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  // With automatic loading on, a downloaded model can be loaded for a request. The part that
  // expects a refusal turns it off again.
  server.change([](auto& s) { s.autoLoad = true; });
  const json input = {{"input", "hello"}};
  auto embed = [&](const json& model) {
    json body = input;
    // A null model leaves the key out of the body, so embed(nullptr) tests a request without a
    // model, not one with a JSON null.
    if (!model.is_null()) body["model"] = model;
    return server.post("/v1/embeddings", body);
  };

  // Nothing loaded: the library decides.
  auto reply = embed(nullptr);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(errorOf(reply)["code"], "model_not_found");
  EXPECT_EQ(errorOf(reply)["message"],
            "No embedding model is loaded or downloaded. Download one in Orvane (for example nomic-embed-text) to use "
            "embeddings.");
  // The choice fails before the missing `input` is noticed.
  EXPECT_EQ(server.post("/v1/embeddings", json::object()).status, 404);
  // With three candidates and no name there is no single model to pick, so the 404 lists them
  // instead of guessing. They don't count as embedders, which matters when lib-emb is added below.
  for (const char* id : {"rr-1", "rr-2", "rr-3"}) server.catalog->add(suitable(server, id, true));
  reply = server.post("/v1/rerank", {{"query", "q"}, {"documents", {"a"}}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(errorOf(reply)["message"], "Name one of the downloaded reranking models in `model`: rr-1, rr-2, rr-3.");
  // The three rerankers are still in the catalogue, yet while it fails the reply is the one for an
  // empty library, not an error about the catalogue.
  server.catalog->setFailing(true);
  EXPECT_THAT(errorOf(server.post("/v1/rerank", {{"query", "q"}, {"documents", {"a"}}}))["message"].get<std::string>(),
              HasSubstr("No reranking model is loaded or downloaded."));
  server.catalog->setFailing(false);

  // One downloaded embedding model is loaded for the request, as an embedder.
  server.catalog->add(suitable(server, "lib-emb", false));
  // The rerankers in the library are passed over, so lib-emb is the single candidate and is loaded
  // without being named.
  ASSERT_EQ(embed(nullptr).status, 200);
  EXPECT_EQ(servedBy(server, "/v1/embeddings"), "lib-emb");
  EXPECT_THAT(server.appLog(),
              HasSubstr("API: no model was named; using lib-emb, the only downloaded embedding model"));
  // If lib-emb stayed loaded, emb-a would be the second embedder in memory and no longer the only
  // choice for an unnamed request.
  unloadAll(server);

  // One embedder loaded: no name, an empty name, blanks and a chat model's
  // name all fall back to it.
  server.load("chat");
  loadFor(server, "emb-a", true, false);
  // Clears the earlier lib-emb requests, so that servedBy reports a request that reached no engine
  // instead of reading an old one.
  server.clearRecord();
  // A number such as 12 isn't a usable name and doesn't fail the request either. The name chat
  // belongs to a loaded model, but one that wasn't loaded for embeddings.
  for (const json& name : {json(nullptr), json(""), json("   "), json("chat"), json(12)}) {
    ASSERT_EQ(embed(name).status, 200) << name;
    EXPECT_EQ(servedBy(server, "/v1/embeddings"), "emb-a") << name;
  }
  const auto log = server.appLog();
  // The log tells the two reasons apart: a missing name, and a name that can't serve embeddings.
  EXPECT_THAT(log, HasSubstr("API: no model was named; using emb-a, the only loaded embedding model"));
  EXPECT_THAT(log, HasSubstr("API: model \"chat\" isn't known; using emb-a, the only loaded embedding model"));
  // Without `input` the request is refused once the model is chosen.
  reply = server.post("/v1/embeddings", json::object());
  // The same empty body got a 404 while no model could be chosen. Now the choice succeeds, so the
  // missing input is what gets reported.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(errorOf(reply)["message"], "`input` is required.");
  EXPECT_TRUE(errorOf(reply)["code"].is_null());

  // A library embedding model named while another is loaded is loaded for
  // the request; with automatic loading off it is refused, not replaced.
  ASSERT_EQ(embed("lib-emb").status, 200);
  EXPECT_EQ(servedBy(server, "/v1/embeddings"), "lib-emb");
  // lib-emb has to leave memory first. Were it still loaded, the request would need no loading and
  // the setting changed on the next line would make no difference.
  conc::spawn(conc::globalExecutor(), server.manager->unload(OrvaneCore::OrvaneModelID("lib-emb"))).get();
  server.change([](auto& s) { s.autoLoad = false; });
  reply = embed("lib-emb");
  // The model exists but can't be had now, so the answer is a 503 with a waiting time, unlike the
  // 404 for having no candidate. emb-a is still loaded and isn't used in its place.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(errorOf(reply)["code"], "model_unavailable");
  EXPECT_EQ(reply.header("Retry-After"), "60");

  // A model loaded as embedder and reranker counts for reranking only; with
  // two rerankers a name is needed.
  loadFor(server, "both", true, true);
  // Both emb-a and both were loaded with the embeddings flag. If both counted as an embedder,
  // there would be two candidates here and no single one to fall back to.
  ASSERT_EQ(embed(nullptr).status, 200);
  EXPECT_EQ(servedBy(server, "/v1/embeddings"), "emb-a");
  ASSERT_EQ(server.post("/v1/rerank", {{"query", "q"}, {"documents", {"a"}}}).status, 200);
  EXPECT_EQ(servedBy(server, "/v1/rerank"), "both");
  loadFor(server, "rr-x", false, true);
  reply = server.post("/v1/rerank", {{"query", "q"}, {"documents", {"a"}}});
  EXPECT_EQ(reply.status, 404);
  // The list names the loaded rerankers and leaves out rr-1 to rr-3, which are just downloaded:
  // loaded models come before the library.
  EXPECT_EQ(errorOf(reply)["message"], "Name one of the loaded reranking models: both, rr-x.");
  ASSERT_EQ(server.post("/v1/reranking", {{"model", "rr-x"}, {"query", "q"}, {"documents", {"a"}}}).status, 200);
  // The request came in on /v1/reranking, but the engine is asked on /v1/rerank, so that is the
  // path to look up.
  EXPECT_EQ(servedBy(server, "/v1/rerank"), "rr-x");
}

TEST_F(EmbeddingRoutes, TheClientsBodyReachesTheEngineWithOnlyTheModelChanged) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  loadFor(server, "emb", true, false);
  // The client will ask for Vectors and the engine must be asked for emb, so the alias has to be
  // resolved in the forwarded body.
  server.change([](auto& s) { s.aliases = {{"Vectors", "emb"}}; });
  // x_custom and keep_alive show that extra fields are passed on and not filtered out. The nested
  // value holds a slash for the check on the raw text below.
  const json body = {{"model", "Vectors"}, {"input", {"one", "three"}},       {"encoding_format", "float"},
                     {"dimensions", 3},    {"x_custom", {{"nested", "a/b"}}}, {"keep_alive", "10m"}};
  auto verdict = runOpenAIClient(server, "embeddings", {{"ORVANE_BODY", body.dump()}});
  ASSERT_EQ(verdict["data"].size(), 2u) << verdict.dump();
  // The inputs one and three have 3 and 5 letters, so the first numbers also show that the vectors
  // come back in input order.
  EXPECT_EQ(verdict["data"][0]["embedding"], json::array({3.0, 1.0, 0.5}));  // the stand-in: length, 1, 0.5
  EXPECT_EQ(verdict["data"][1]["embedding"], json::array({5.0, 1.0, 0.5}));

  // This body has no model, so the key must be added, where the first request had its alias
  // replaced.
  json base64 = {{"input", "x"}, {"encoding_format", "base64"}};
  ASSERT_EQ(server.post("/v1/embeddings", base64).status, 200);
  auto sent = server.recorded("/v1/embeddings");
  // Guards the two indexes used below, and shows that the client library sent its request once.
  ASSERT_EQ(sent.size(), 2u);
  json expected = body;
  expected["model"] = "emb";
  // Compared as parsed JSON, because key order may change on the way. The next check needs the raw
  // text, since an escaped slash parses to the same string as a plain one.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), expected);
  EXPECT_THAT(sent[0]["body"].get<std::string>(), HasSubstr("\"a/b\""));  // slashes as sent
  base64["model"] = "emb";
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), base64);
  const auto entry = server.lastEntry("/v1/embeddings");
  // The newest entry belongs to the base64 request, not to the client's. The pointer-like result
  // must be checked before it is read.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->modelID, "emb");
  EXPECT_EQ(entry->tokens, 1);
}

// Vectors computed by the real helper program pass through unchanged.
TEST_F(EmbeddingRoutes, VectorsFromTheHelperProgramThroughTheClient) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  loadTinyEmbedder(server);

  // No model is named, so tiny-embed is found as the loaded embedder and its name must appear in
  // the reply.
  auto one = runOpenAIClient(server, "embeddings", {{"ORVANE_BODY", json({{"input", "hello"}}).dump()}});
  ASSERT_EQ(one["data"].size(), 1u) << one.dump();
  EXPECT_EQ(one["data"][0]["length"], 16);  // the model's hidden size
  EXPECT_EQ(one["model"], "tiny-embed");

  // The text hello moves from standing alone to the middle of three, so its vector can be compared
  // with the first reply. Here keep_alive is a number of seconds, where the earlier test sent a
  // duration string.
  auto three = runOpenAIClient(
      server, "embeddings",
      {{"ORVANE_BODY", json({{"input", {"first text", "hello", "a third one"}}, {"keep_alive", 30}}).dump()}});
  ASSERT_EQ(three["data"].size(), 3u) << three.dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three["data"][i]["index"], i);
    EXPECT_EQ(three["data"][i]["length"], 16);
  }
  // The same text gives the same vector wherever it stands in the input.
  const auto& alone = one["data"][0]["embedding"];
  const auto& second = three["data"][1]["embedding"];
  // The loop below indexes both vectors by the length of the first, so the sizes must agree before
  // it runs.
  ASSERT_EQ(alone.size(), second.size());
  for (std::size_t i = 0; i < alone.size(); ++i)
    EXPECT_NEAR(alone[i].get<double>(), second[i].get<double>(), 1e-5) << i;
  // Two different texts must differ, or a helper returning one constant vector would pass the
  // checks above.
  EXPECT_NE(three["data"][0]["embedding"], three["data"][2]["embedding"]);
}

// Gives n distinct texts, doc 0 to doc n-1. Starting from json::array() makes n = 0 an empty array
// and not a JSON null.
json documents(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back("doc " + std::to_string(i));
  return list;
}

// A reranker is loaded first, so a refusal can't come from the choice of model and must come from
// the body.
TEST_F(EmbeddingRoutes, RerankChecksTheRequestBeforeAnyEngineIsAsked) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  loadFor(server, "rr", false, true);
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const std::string entryRule = "Each entry of `documents` must be a string or an object with a `text` string.";
  const std::string topNRule = "`top_n` must be a whole number of 1 or more.";
  // The second row breaks two rules, an empty query and no documents, and its message shows that
  // the query is checked first.
  const std::vector<Case> cases = {
      {{{"documents", {"a"}}}, 400, "`query` must be a non-empty string."},
      {{{"query", ""}}, 400, "`query` must be a non-empty string."},
      {{{"query", 5}, {"documents", {"a"}}}, 400, "`query` must be a non-empty string."},
      {{{"query", "q"}, {"documents", json::array()}}, 400, "`documents` must be a non-empty array."},
      {{{"query", "q"}, {"documents", "a"}}, 400, "`documents` must be a non-empty array."},
      {{{"query", "q"},
        {"documents",
         [] {
           json list = documents(1001);
           list[0] = 17;  // not looked at: the count is checked first
           return list;
         }()}},
       400,
       "`documents` may hold at most 1000 entries; this request has 1001."},
      {{{"query", "q"}, {"documents", {"a", {{"text", 5}}}}}, 400, entryRule},
      {{{"query", "q"}, {"documents", {"a", json::object()}}}, 400, entryRule},
      {{{"query", "q"}, {"documents", {nullptr}}}, 400, entryRule},
      {{{"query", "q"}, {"documents", {"a"}}, {"top_n", 2.5}}, 400, topNRule},
      {{{"query", "q"}, {"documents", {"a"}}, {"top_n", 0}}, 400, topNRule},
      {{{"query", "q"}, {"documents", {"a"}}, {"top_n", -1}}, 400, topNRule},
      {{{"query", "q"}, {"documents", {"a"}}, {"top_n", "3"}}, 400, topNRule},
      {{{"query", "q"}, {"documents", {"a"}}, {"keep_alive", "soon"}},
       400,
       "`keep_alive` must be a number of seconds or a duration such as \"5m\"."},
  };
  for (const auto& c : cases) {
    const auto reply = server.post("/v1/rerank", c.body);
    // The dump is cut to 200 characters, because the body with 1001 documents would flood the
    // output.
    EXPECT_EQ(reply.status, c.status) << c.body.dump().substr(0, 200);
    EXPECT_EQ(errorOf(reply)["message"], c.message) << c.body.dump().substr(0, 200);
    EXPECT_EQ(errorOf(reply)["type"], "invalid_request_error");
  }
  // Had one of the bodies above slipped through, the loaded reranker would have been asked and
  // left a record here.
  EXPECT_TRUE(server.recorded("/v1/rerank").empty());

  // 1,000 documents, a one-space query and top_n 50 pass.
  auto reply = server.post("/rerank", {{"query", " "}, {"documents", documents(1000)}, {"top_n", 50}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // These are the accepted edges: 1000 documents where 1001 failed, and a blank query where an
  // empty one failed. The cut to 50 is made on 1000 scored entries.
  EXPECT_EQ(reply.document()["results"].size(), 50u);
}

TEST_F(EmbeddingRoutes, RerankReplyIsBuiltFromTheEnginesScores) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  loadFor(server, "rr", false, true);
  // Strings and objects are mixed in one list. The id field must turn up neither in the engine's
  // request nor in the returned documents.
  const json mixed = {"alpha", {{"text", "beta"}, {"id", 7}}, "gamma"};
  // Builds one scripted engine reply whose body is JSON held as text. Without usage the key is
  // left out, which the second reply below relies on.
  auto scores = [](const json& results, const json& usage = nullptr) {
    json body = {{"results", results}};
    if (!usage.is_null()) body["usage"] = usage;
    return json{{"body", body.dump()}};
  };

  // Equal scores by index; the engine gets only model, query and texts.
  server.script(json::array({scores(json::array({{{"index", 2}, {"relevance_score", 0.5}},
                                                 {{"index", 0}, {"relevance_score", 0.5}},
                                                 {{"index", 1}, {"relevance_score", 2}}}),
                                    {{"total_tokens", 12.0}})}));
  auto reply = server.post("/v1/rerank", {{"query", "q/x"}, {"documents", mixed}, {"return_documents", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  auto doc = reply.document();
  EXPECT_TRUE(std::regex_match(doc["id"].get<std::string>(),
                               std::regex("rerank-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << doc["id"];
  EXPECT_EQ(doc["object"], "list");
  EXPECT_EQ(doc["model"], "rr");
  // Score 2 comes first. Documents 0 and 2 tie at 0.5 and go by index, although the engine sent 2
  // before 0. A document given as a string comes back as an object with text, like the others.
  EXPECT_EQ(doc["results"], json::parse(R"([{"index":1,"relevance_score":2.0,"document":{"text":"beta"}},
                                             {"index":0,"relevance_score":0.5,"document":{"text":"alpha"}},
                                             {"index":2,"relevance_score":0.5,"document":{"text":"gamma"}}])"));
  // The engine sent just total_tokens, as 12.0. It is written as the whole number 12 and stands
  // for the prompt tokens too.
  EXPECT_EQ(doc["usage"], json({{"prompt_tokens", 12}, {"total_tokens", 12}}));
  EXPECT_EQ(server.lastEntry("/v1/rerank")->tokens, 12);
  auto sent = server.recorded("/v1/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            json({{"model", "rr"}, {"query", "q/x"}, {"documents", {"alpha", "beta", "gamma"}}}));
  EXPECT_THAT(sent[0]["body"].get<std::string>(), HasSubstr("q/x"));

  // Unusable results are dropped; top_n 2.0 cuts; "true" is not true; no
  // usage counts 0.
  server.script(json::array({scores(json::array({{{"index", 5}, {"relevance_score", 1}},
                                                 {{"index", -1}, {"relevance_score", 1}},
                                                 {{"relevance_score", 1}},
                                                 {{"index", "1"}, {"relevance_score", 1}},
                                                 {{"index", 1}, {"relevance_score", "high"}},
                                                 json::object(),
                                                 {{"index", 0}, {"relevance_score", 0.25}},
                                                 {{"index", 1.0}, {"relevance_score", 0.75}},
                                                 {{"index", 2}, {"relevance_score", 0.5}}}))}));
  reply =
      server.post("/v1/rerank", {{"query", "q"}, {"documents", mixed}, {"top_n", 2.0}, {"return_documents", "true"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  doc = reply.document();
  // Entries 0, 1 and 2 survive with 0.25, 0.75 and 0.5, where index 1.0 was read as 1. Sorting and
  // cutting to two drops 0.25. Were the cut made before the unusable entries were removed, those
  // with score 1 would have taken the places.
  EXPECT_EQ(doc["results"], json::parse(R"([{"index":1,"relevance_score":0.75},{"index":2,"relevance_score":0.5}])"));
  EXPECT_EQ(doc["usage"], json({{"prompt_tokens", 0}, {"total_tokens", 0}}));
  EXPECT_EQ(server.lastEntry("/v1/rerank")->tokens, 0);

  // Engine failures.
  server.script(
      json::array({{{"status", 500}, {"body", json({{"error", {{"message", "out of memory"}, {"code", 500}}}}).dump()}},
                   {{"status", 404}, {"content_type", "text/plain"}, {"body", "File Not Found"}},
                   {{"content_type", "application/json"}, {"steps", {{{"bytes", "{"}}, {{"pause_ms", 3000}}}}}}));
  reply = server.post("/v1/rerank", {{"query", "q"}, {"documents", mixed}});
  // The engine's own message and status are passed on, but its numeric code 500 is written as
  // null.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(errorOf(reply), json({{"code", nullptr}, {"message", "out of memory"}, {"type", "server_error"}}));
  reply = server.post("/v1/rerank", {{"query", "q"}, {"documents", mixed}});
  // A plain-text body has no error message to take over, so one is made from the status, which is
  // kept.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(errorOf(reply),
            json({{"code", nullptr}, {"message", "The engine returned 404."}, {"type", "invalid_request_error"}}));
  reply = server.post("/v1/rerank", {{"query", "q"}, {"documents", mixed}});
  // The third scripted reply sends a lone opening brace and then stalls for 3000 ms, so no
  // complete document arrives in time to build an answer from.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(errorOf(reply)["code"], "model_unavailable");
  EXPECT_EQ(errorOf(reply)["type"], "server_unavailable");
  EXPECT_THAT(errorOf(reply)["message"].get<std::string>(),
              testing::StartsWith("The engine for rr isn't responding: "));
  EXPECT_EQ(reply.header("Retry-After"), "5");
  // The slot came back every time: the default reply follows at once.
  EXPECT_EQ(server.post("/v1/rerank", {{"query", "q"}, {"documents", mixed}}).status, 200);
}

}  // namespace
}  // namespace embedding_routes
}  // namespace DialectTests
