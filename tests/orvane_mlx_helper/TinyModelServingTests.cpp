// The real orvane-mlx-helper serving a tiny random-weight Llama folder end to
// end: text and chat completions (whole and streamed) answer what the
// runtime's own greedy generation gives over the same folder, and tokenize
// answers the model's tokenizer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// Serves one model folder twice, as an engine in this process and as a helper child process over
// HTTP. The tests take the expected answer from engine and compare it with what the helper sends.
class ServedTinyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    tinymodel::TinyModelOptions options;
    options.seed = 7;
    options.tieWordEmbeddings = false;
    options.successorHead = 64;
    // Both sides load this folder, so it must be complete before either starts; sharing the
    // weights is what makes their greedy text comparable.
    tinymodel::writeFolder(folder, options);

    // The same folder in this process, for the expected answers.
    LMText::registerTrampolineModelFactory();
    MLXHelperCore::ModelLoadRequest request;
    request.modelDirectory = folder;
    request.contextLength = 4096;
    request.modelID = "tiny-llama";
    engine = run(MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(),
                                                   [](std::string_view) {}));

    port = HelperTests::freePort();
    helper.emplace(ORVANE_HELPER_PROGRAM, std::vector<std::string>{"--model", folder.string(), "--port",
                                                                   std::to_string(port), "--alias", "tiny"});
    // Until the helper listens, a request fails with ClientError, which is swallowed and tried
    // again. The deadline is looked at between attempts.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        if (send("GET", "/health", "").status == 200) break;
      } catch (const http::ClientError&) {}
      // A fatal failure here ends SetUp; GoogleTest then skips the test body but still calls
      // TearDown, which stops the helper.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper->standardError();
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    // helper is empty when SetUp stopped before starting it, and TearDown runs even then.
    if (!helper) return;
    helper->signal(SIGTERM);
    // Besides cleaning up, this checks that SIGTERM makes the helper end with a result of 0.
    EXPECT_EQ(helper->wait(), 0) << helper->standardError();
  }

  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& body) {
    http::Client client;
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body;
    request.timeout = 60s;
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    return client.send(request);
  }

  // The data lines of a streamed reply, without their "data: " prefix.
  std::vector<std::string> streamed(const std::string& path, const std::string& body) {
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body;
    request.timeout = 60s;
    request.headers.set("Content-Type", "application/json");
    std::vector<std::string> data;
    client.streamLines(request, [&](const http::ClientResponse&, std::string_view line) {
      // Lines without the prefix, such as the blank ones between server-sent events, are dropped.
      // The view is copied into a string, so the text outlives the callback.
      if (line.starts_with("data: ")) data.emplace_back(line.substr(6));
      return true;
    });
    return data;
  }

  struct Greedy {
    std::string text;
    std::int64_t tokens = 0;
  };
  // The runtime's own streamed greedy generation over these prompt tokens.
  Greedy greedy(const std::vector<std::int64_t>& prompt, std::int64_t maxTokens) {
    LMCommon::GenerateParameters parameters;
    // Temperature 0 takes the likeliest token at each step, so the text can be compared exactly
    // with requests that also send temperature 0.
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    const std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    const auto input = LMCommon::LMInput(arrays::Array(ids));
    // The lambda uses input and parameters by reference; they stay alive because run blocks until
    // the task has finished.
    auto stream = run(engine->container()->perform([&](LMCommon::ModelContext& context) {
      return LMCommon::generate(input, std::nullopt, std::nullopt, parameters, context);
    }));
    // The coroutine takes the stream by value, so its frame owns the stream across suspensions.
    // The lambda captures nothing, so the coroutine does not depend on the closure.
    auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<Greedy> {
      Greedy g;
      while (auto value = co_await s.next()) {
        if (auto chunk = value->chunk()) g.text += *chunk;
        if (auto info = value->info()) g.tokens = info->generationTokenCount;
      }
      co_return g;
    };
    return run(drain(std::move(stream)));
  }

  // Order matters: folder is built from dir, and members are destroyed in reverse, so helper and
  // engine go before the directory they were given.
  TempDirectory dir;
  std::filesystem::path folder = dir.path() / "tiny-llama";
  std::shared_ptr<MLXHelperEngine::MLXBackend> engine;
  std::uint16_t port = 0;
  std::optional<ChildProcess> helper;
};

}  // namespace

TEST_F(ServedTinyModel, TextCompletionsAndTokenizeAnswerWhatTheModelGives) {
  const auto expected = greedy(engine->tokenize("hello world", true), 10);
  // The model must use up the full limit, or the "length" and 10 expected below would not follow.
  ASSERT_EQ(expected.tokens, 10);

  auto whole = send("POST", "/v1/completions", R"({"prompt":"hello world","temperature":0,"max_tokens":10})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto reply = json::parse(whole.body);
  EXPECT_EQ(reply["choices"][0]["text"], expected.text);
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(reply["usage"]["completion_tokens"], 10);
  // The name comes from --alias, not from the folder's tiny-llama.
  EXPECT_EQ(reply["model"], "tiny");

  std::string text;
  const auto data =
      streamed("/v1/completions", R"({"prompt":"hello world","temperature":0,"max_tokens":10,"stream":true})");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  // The last payload is [DONE], which is not JSON, so the loop stops one short: with 11 payloads
  // it parses indexes 0 to 9.
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    text += json::parse(data[i])["choices"][0]["text"].get<std::string>();
  EXPECT_EQ(text, expected.text);

  auto tokens = send("POST", "/tokenize", R"({"content":"hello world, tiny model"})");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(json::parse(tokens.body)["tokens"].get<std::vector<std::int64_t>>(),
            engine->tokenize("hello world, tiny model", false));
}

TEST_F(ServedTinyModel, ChatCompletionsWholeAndStreamedAnswerTheGreedyReply) {
  MLXHelperCore::ChatCompletionRequest chat;
  chat.messages.resize(1);
  chat.messages[0].role = MLXHelperCore::RequestMessage::Role::user;
  chat.messages[0].content = "hello";
  const auto prepared = run(engine->prepareChat(chat));
  const auto expected = greedy(prepared.promptTokens, 8);

  // Left without its closing brace, so the whole request adds just that and the streamed one adds
  // the stream field first.
  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  auto whole = send("POST", "/v1/chat/completions", body + "}");
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto reply = json::parse(whole.body);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text);
  EXPECT_EQ(reply["usage"]["prompt_tokens"], prepared.promptTokens.size());
  EXPECT_EQ(reply["usage"]["completion_tokens"], expected.tokens);

  const auto data = streamed("/v1/chat/completions", body + R"(,"stream":true})");
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data.back(), "[DONE]");
  std::string content;
  // Stays empty if no chunk names a reason, which then fails the last comparison.
  std::optional<std::string> finishReason;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = json::parse(data[i]);
    ASSERT_FALSE(chunk.contains("error")) << data[i];
    const auto& choice = chunk["choices"][0];
    // A delta may lack content or hold null, so both are checked before get, which throws on a
    // non-string.
    if (choice["delta"].contains("content") && choice["delta"]["content"].is_string())
      content += choice["delta"]["content"].get<std::string>();
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
      finishReason = choice["finish_reason"].get<std::string>();
  }
  EXPECT_EQ(content, expected.text);
  // Eight tokens mean the limit ended the reply; fewer mean the model stopped by itself, so 5
  // tokens would call for "stop".
  EXPECT_EQ(finishReason, expected.tokens == 8 ? "length" : "stop");
}
