// The real orvane-mlx-helper started with --embeddings over a tiny BERT
// folder: v1/embeddings answers what the embeddings backend gives in this
// process over the same folder (one text and several, shortened, packed as
// Base64), every refusal of the route carries its text, and the generation
// routes send the caller to v1/embeddings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <textcoding/Base64.hpp>
#include <MLXHelperEngine/MLXEmbedder.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/EmbeddingFolders.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sums the squares in double, so rounding to float does not build up over a long vector. An empty
// vector gives 0.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// The sizes are compared first because the loop indexes both vectors by the length of actual. A
// fatal mismatch returns only from this function, so the calling test carries on with its next
// line.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << " [" << i << "]";
}

// The tests share one helper process and one embedder in this process, both loaded from the same
// folder with a context of 512, so their vectors can be compared. Both are started once for the
// suite, so a test must not stop or change either.
class ServedEmbeddingModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDirectory();
    folder = root->path() / "bge-tiny";
    TestSupport::writeTinyEmbeddingFolder(folder);
    // Blocks until the load task has finished on the global executor. The limit of 512 has to
    // match the --context given to the helper below, or the two could treat a long text
    // differently.
    local = conc::spawn(conc::globalExecutor(), MLXHelperEngine::MLXEmbedder::load(folder, 512)).get();

    port = HelperTests::freePort();
    helper = new ChildProcess(ORVANE_HELPER_PROGRAM, {"--model", folder.string(), "--port", std::to_string(port),
                                                      "--alias", "tiny-embed", "--context", "512", "--embeddings"});
    // Until the helper listens, a connection attempt throws ClientError, which counts as not ready
    // yet, as does a status other than 200. The deadline is looked at only between tries, and one
    // try may itself last up to the 60 s request timeout.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        if (send("GET", "/health", "").status == 200) break;
      } catch (const http::ClientError&) {}
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper->standardError();
      std::this_thread::sleep_for(20ms);
    }
  }

  static void TearDownTestSuite() {
    // The helper is still null if the setup threw before starting it. Exit code 0 after SIGTERM is
    // part of what the suite checks: the signal must lead to an orderly end, not kill the process.
    if (helper) {
      helper->signal(SIGTERM);
      EXPECT_EQ(helper->wait(), 0) << helper->standardError();
      delete helper;
      helper = nullptr;
    }
    // The embedder is released before the directory it was loaded from.
    local.reset();
    delete root;
    root = nullptr;
  }

  // Reads the static port, so it works only once SetUpTestSuite has chosen one. Each call uses a
  // client of its own, and an empty body, as in the health check, goes out without a Content-Type.
  static http::ClientResponse send(const std::string& method, const std::string& path, const std::string& body) {
    http::Client client;
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body;
    request.timeout = 60s;
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    return client.send(request);
  }

  // A status other than 200 is recorded without ending the test, since a function that returns a
  // value cannot use ASSERT. A body that is not JSON then makes the parse throw, which fails the
  // test.
  static json embeddings(const json& body) {
    auto response = send("POST", "/v1/embeddings", body.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }

  // The status and error message of a refused request.
  static std::pair<int, std::string> refusal(const std::string& path, const std::string& body) {
    auto response = send("POST", path, body);
    // With exceptions off, a body that is not JSON becomes a discarded value, which is not an
    // object. The raw body then takes the place of the message and shows up in the failed
    // comparison.
    auto document = json::parse(response.body, nullptr, false);
    std::string message = document.is_object() && document.contains("error") ? document["error"].value("message", "")
                                                                             : "(no error object) " + response.body;
    return {response.status, message};
  }

  // Fits only replies in the float format; a Base64 string in this field would make the conversion
  // throw.
  static std::vector<float> floats(const json& item) { return item["embedding"].get<std::vector<float>>(); }

  static inline TempDirectory* root = nullptr;
  static inline std::filesystem::path folder;
  static inline std::shared_ptr<MLXHelperEngine::MLXEmbedder> local;
  static inline std::uint16_t port = 0;
  static inline ChildProcess* helper = nullptr;
};

TEST_F(ServedEmbeddingModel, OneTextAndSeveralAnswerTheBackendsVectors) {
  const std::vector<std::string> texts = {"hello there", "a", "embeddings of several texts come back in order"};
  // All three texts are embedded in one call, while the first request below sends texts[0] alone.
  // Its vector must therefore agree, within the tolerance, whether or not other texts are embedded
  // with it.
  const auto expected = local->embed(texts);

  auto one = embeddings({{"input", texts[0]}});
  EXPECT_EQ(one["object"], "list");
  EXPECT_EQ(one["model"], "tiny-embed");
  ASSERT_EQ(one["data"].size(), 1u);
  EXPECT_EQ(one["data"][0]["object"], "embedding");
  EXPECT_EQ(one["data"][0]["index"], 0);
  expectNear(floats(one["data"][0]), expected.vectors[0], "one text");
  EXPECT_NEAR(norm(floats(one["data"][0])), 1.0, 1e-5);
  // Counted on its own because expected.promptTokens covers all three texts.
  const auto firstTokens = local->embed({texts[0]}).promptTokens;
  EXPECT_EQ(one["usage"]["prompt_tokens"], firstTokens);
  EXPECT_EQ(one["usage"]["total_tokens"], firstTokens);

  auto several = embeddings({{"input", texts}, {"encoding_format", "float"}});
  ASSERT_EQ(several["data"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(several["data"][i]["index"], i);
    expectNear(floats(several["data"][i]), expected.vectors[i], "text " + std::to_string(i));
    EXPECT_NEAR(norm(floats(several["data"][i])), 1.0, 1e-5);
  }
  EXPECT_EQ(several["usage"]["prompt_tokens"], expected.promptTokens);
  EXPECT_EQ(several["usage"]["total_tokens"], expected.promptTokens);
}

TEST_F(ServedEmbeddingModel, DimensionsShortenAndBase64PacksTheSameVector) {
  const auto full = local->embed({"short vectors"}).vectors[0];
  // Makes the cut a real one and keeps begin() + 4 inside the vector.
  ASSERT_GT(full.size(), 4u);
  std::vector<float> shortened(full.begin(), full.begin() + 4);
  const double n = norm(shortened);
  // The cut vector is scaled back to length 1. For example, 0.5, 0.1, 0.1, 0.3 has the norm 0.6
  // and becomes about 0.833, 0.167, 0.167, 0.5.
  for (auto& v : shortened) v = static_cast<float>(v / n);

  auto cut = embeddings({{"input", "short vectors"}, {"dimensions", 4}});
  expectNear(floats(cut["data"][0]), shortened, "dimensions 4");

  // More dimensions than the model has leave the vector whole.
  auto wide = embeddings({{"input", "short vectors"}, {"dimensions", 100000}});
  expectNear(floats(wide["data"][0]), full, "dimensions beyond the width");

  // A null stands for a request without the dimensions field.
  for (const auto& [dimensions, expected] : {std::pair{json(nullptr), full}, std::pair{json(4), shortened}}) {
    json body = {{"input", {"short vectors"}}, {"encoding_format", "base64"}};
    if (!dimensions.is_null()) body["dimensions"] = dimensions;
    auto packed = embeddings(body);
    ASSERT_TRUE(packed["data"][0]["embedding"].is_string()) << packed.dump();
    auto bytes = textcoding::base64Decode(packed["data"][0]["embedding"].get<std::string>());
    ASSERT_TRUE(bytes);
    // Four bytes per float, so 16 bytes for 4 dimensions. The check also keeps the memcpy below
    // within decoded, and that copy takes the bytes in this machine's own order.
    ASSERT_EQ(bytes->size(), expected.size() * 4);
    std::vector<float> decoded(expected.size());
    std::memcpy(decoded.data(), bytes->data(), bytes->size());
    expectNear(decoded, expected, "base64 " + dimensions.dump());
  }
}

TEST_F(ServedEmbeddingModel, RefusedRequestsSayWhy) {
  // One item over the limit.
  json tooMany = {{"input", std::vector<std::string>(2049, "x")}};
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input": []})", "input must not be empty"},
      {tooMany.dump(), "input has 2049 items; the limit is 2048"},
      {R"({"input": ["a", ""]})", "input must not contain an empty string"},
      {R"({"input": ""})", "input must not contain an empty string"},
      {R"({"input": "a", "encoding_format": "hex"})", "encoding_format must be float or base64"},
      {R"({"input": "a", "dimensions": 0})", "dimensions must be at least 1"},
      {R"({"input": 5})", "input must be a string or a list of strings"},
      {R"({"input": ["a", 1]})", "input must be a string or a list of strings"},
      {R"({})", "input must be a string or a list of strings"},
      {R"({"input": "a", "dimensions": "4"})", "Invalid request: `dimensions` must be a whole number."},
      {R"({"input": "a", "encoding_format": 1})", "Invalid request: `encoding_format` must be a string."},
      {R"([1])", "Invalid request: The request body must be an object."},
      {R"(not json)", "The given data was not valid JSON."},
  };
  for (const auto& [body, message] : cases) {
    auto [status, text] = refusal("/v1/embeddings", body);
    // Only the start of the body is printed, as the one with 2049 items runs to over 8000
    // characters.
    EXPECT_EQ(status, 400) << body.substr(0, 60);
    EXPECT_EQ(text, message) << body.substr(0, 60);
  }
}

TEST_F(ServedEmbeddingModel, GenerationRoutesPointToEmbeddings) {
  // Each body is well formed for its route, so the refusal comes from the kind of model and not
  // from the input.
  const std::pair<std::string, std::string> routes[] = {
      {"/v1/chat/completions", R"({"messages": [{"role": "user", "content": "hi"}]})"},
      {"/v1/completions", R"({"prompt": "hi"})"},
      {"/tokenize", R"({"content": "hi"})"},
  };
  for (const auto& [path, body] : routes)
    EXPECT_EQ(refusal(path, body),
              std::pair(400, std::string("This model only produces embeddings. Use /v1/embeddings.")))
        << path;
}

TEST(EmbeddingHelperLoad, AFolderTheEmbedderCannotLoadEndsTheHelperWithItsReason) {
  TempDirectory root;
  const auto folder = root.path() / "not-an-embedder";
  TestSupport::writeTinyEmbeddingFolder(folder);
  // Overwrites the config of an otherwise complete folder, so the model type is what the load
  // fails on.
  TestSupport::writeTextFile(folder / "config.json", R"({"model_type": "llama"})");
  ChildProcess child(ORVANE_HELPER_PROGRAM,
                     {"--model", folder.string(), "--port", std::to_string(HelperTests::freePort()), "--embeddings"});
  // Waits for the exit first, so the error output is complete when it is searched.
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.standardError().find("error: failed to load model: Unsupported model type: llama\n"),
            std::string::npos)
      << child.standardError();
}

}  // namespace
