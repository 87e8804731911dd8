// The real orvane-mlx-helper with a disk prompt-cache folder and a draft
// model over a tiny random-weight Llama folder: a long system prompt is
// saved and reused after a restart, a request can stay out of the disk
// cache, a damaged file is refused and removed, replaced weights never meet
// the old caches, and a draft model changes the counters but not the answer.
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

#include <filesystem>
#include <fstream>
#include <thread>

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Blocks the calling thread until the coroutine has finished on the global executor, so that the
// plain synchronous test bodies can use its result. The task is moved in and can run only once.
template <class T>
T runTask(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// The seed is the one option that varies. The tests count on equal seeds giving equal weights (the
// draft test) and on different seeds giving different ones (the replaced weights).
void writeTinyModel(const fs::path& folder, std::uint64_t seed) {
  tinymodel::TinyModelOptions options;
  options.seed = seed;
  options.tieWordEmbeddings = false;
  options.successorHead = 64;
  tinymodel::writeFolder(folder, options);
}

// Five words and 150 pairs, 305 words in all, to get past the 256 shared tokens that the restart
// test asks for. chat() and expected() both send this text, so their token counts can be compared.
std::string longSystemPrompt() {
  std::string text = "You are a tiny model.";
  for (int i = 0; i < 150; ++i) text += " hello world";
  return text;
}

// The iterator throws when the folder does not exist, so call this only once a helper has been
// started on it. The order of the result is unspecified; the tests index it only after checking
// that it holds one file.
std::vector<fs::path> cacheFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  return files;
}

class ServedPromptCache : public ::testing::Test {
 protected:
  // The model folder has to be there before start() or expected() reads it. The factory is
  // registered for the loads that expected() makes in this process; the helper is a process of its
  // own.
  void SetUp() override {
    writeTinyModel(folder, 7);
    LMText::registerTrampolineModelFactory();
  }

  // Runs after a failed ASSERT too, so a helper left running is still stopped and its exit status
  // checked.
  void TearDown() override { stop(); }

  // Returns once /health answers 200. Each start takes a new port, which chat() then reads from
  // `port`. The function returns void because ASSERT_LT requires it.
  void start(std::vector<std::string> extra = {}) {
    port = HelperTests::freePort();
    std::vector<std::string> arguments{
        "--model",           folder.string(), "--port", std::to_string(port), "--alias", "tiny", "--prompt-cache-dir",
        cacheFolder.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Call stop() before a second start: emplace would destroy a running helper without the
    // SIGTERM and the exit status check.
    helper.emplace(ORVANE_HELPER_PROGRAM, arguments);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // Until the helper listens, send() throws a ClientError; that counts as not ready yet, just
      // like a status other than 200.
      try {
        http::Client client;
        http::ClientRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
        request.timeout = 5s;
        if (client.send(request).status == 200) break;
      } catch (const http::ClientError&) {}
      // The deadline is looked at only after an attempt has failed, so one begun at 59 s with its
      // 5 s timeout can stretch the wait to about 64 s.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper->standardError();
      std::this_thread::sleep_for(20ms);
    }
  }

  // Does nothing without a helper, so TearDown may follow a test's own stop(). The reset discards
  // the process object, so read its standard error before calling this.
  void stop() {
    if (!helper) return;
    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(), 0) << helper->standardError();
    helper.reset();
  }

  // Temperature 0 and 6 tokens must stay equal to the parameters in expected(), or the two texts
  // cannot be compared. Only the user message differs between calls, which leaves the system
  // prompt as the shared prefix.
  json chat(const std::string& user, bool noDiskCache = false) {
    json body = {
        {"messages", {{{"role", "system"}, {"content", longSystemPrompt()}}, {{"role", "user"}, {"content", user}}}},
        {"temperature", 0},
        {"max_tokens", 6}};
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    request.body = body.dump();
    request.timeout = 60s;
    request.headers.set("Content-Type", "application/json");
    if (noDiskCache) request.headers.set("orvane-no-disk-cache", "1");
    const auto response = client.send(request);
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }

  // The runtime's own greedy reply to the same conversation, from fresh
  // caches in this process, and the length of its system prefix.
  struct Expected {
    std::string text;
    std::int64_t promptTokens = 0;
    std::int64_t systemTokens = 0;
  };
  // Loads the folder anew on each call, so the reply belongs to the weights that lie there at that
  // moment. It needs no running helper.
  Expected expected(const std::string& user) {
    MLXHelperCore::ModelLoadRequest load;
    load.modelDirectory = folder;
    load.contextLength = 4096;
    load.modelID = "tiny";
    auto engine = runTask(
        MLXHelperEngine::MLXBackend::load(load, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
    MLXHelperCore::ChatCompletionRequest request;
    request.messages.resize(2);
    request.messages[0].role = MLXHelperCore::RequestMessage::Role::system;
    request.messages[0].content = longSystemPrompt();
    request.messages[1].role = MLXHelperCore::RequestMessage::Role::user;
    request.messages[1].content = user;
    const auto prepared = runTask(engine->prepareChat(request));
    // The same conversation cut down to its system message, prepared the same way, to find where
    // the shared prefix ends.
    auto systemOnly = request;
    systemOnly.messages.resize(1);
    const auto system = runTask(engine->prepareChat(systemOnly));

    LMCommon::GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    const std::vector<std::int32_t> ids(prepared.promptTokens.begin(), prepared.promptTokens.end());
    const auto input = LMCommon::LMInput(arrays::Array(ids));
    auto stream = runTask(engine->container()->perform([&](LMCommon::ModelContext& context) {
      return LMCommon::generate(input, std::nullopt, std::nullopt, parameters, context);
    }));
    // The stream is taken by value so that the coroutine owns it while suspended. Values without a
    // text chunk are skipped.
    auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<std::string> {
      std::string text;
      while (auto value = co_await s.next())
        if (auto chunk = value->chunk()) text += *chunk;
      co_return text;
    };
    Expected e;
    e.text = runTask(drain(std::move(stream)));
    e.promptTokens = static_cast<std::int64_t>(prepared.promptTokens.size());
    // Counts the leading ids that both prompts share, as the shorter one may end in tokens the
    // full one lacks: 1 5 6 9 against 1 5 6 7 8 gives 3. Passing both ends keeps the comparison
    // inside the shorter list.
    const auto mismatch = std::mismatch(system.promptTokens.begin(), system.promptTokens.end(),
                                        prepared.promptTokens.begin(), prepared.promptTokens.end());
    e.systemTokens = mismatch.first - system.promptTokens.begin();
    return e;
  }

  // The usage's cached tokens (its details are left out when there are none).
  static std::int64_t cachedTokens(const json& reply) {
    const auto& usage = reply.at("usage");
    // Needed before the lookup below, because operator[] on a const json requires the key to
    // exist.
    if (!usage.contains("prompt_tokens_details")) return 0;
    return usage["prompt_tokens_details"]["cached_tokens"].get<std::int64_t>();
  }
  static std::string content(const json& reply) { return reply["choices"][0]["message"]["content"].get<std::string>(); }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so the helper goes before the directory.
  TempDirectory dir;
  fs::path folder = dir.path() / "tiny-llama";
  fs::path cacheFolder = dir.path() / "cache" / "prompts";
  std::uint16_t port = 0;
  std::optional<ChildProcess> helper;
};

}  // namespace

TEST_F(ServedPromptCache, ALongSystemPromptIsSavedAndReusedAfterARestart) {
  const auto first = expected("hello");
  ASSERT_GE(first.systemTokens, 256) << "the system prompt must be long enough to be saved";
  const std::string saved = "prompt cache: saved " + std::to_string(first.systemTokens) + " prefix tokens";

  start();
  auto reply = chat("hello");
  EXPECT_EQ(content(reply), first.text);
  EXPECT_EQ(cachedTokens(reply), 0);
  EXPECT_TRUE(helper->waitForError(saved)) << helper->standardError();
  ASSERT_EQ(cacheFiles(cacheFolder).size(), 1u);

  // The same prompt again comes from memory: only its last token is evaluated.
  reply = chat("hello");
  EXPECT_EQ(content(reply), first.text);
  EXPECT_EQ(cachedTokens(reply), first.promptTokens - 1);
  stop();

  // Another user message, so only the system prefix can match. The new process starts with empty
  // memory, which leaves the file as the only source of cached tokens.
  const auto second = expected("world hello");
  start();
  reply = chat("world hello");
  EXPECT_TRUE(
      helper->waitForError("prompt cache: loaded " + std::to_string(first.systemTokens) + " prefix tokens from disk"))
      << helper->standardError();
  EXPECT_EQ(cachedTokens(reply), first.systemTokens);
  EXPECT_EQ(reply["timings"]["cache_n"], first.systemTokens);
  EXPECT_EQ(content(reply), second.text);
  // Already on disk: nothing is written again.
  EXPECT_EQ(helper->standardError().find(saved), std::string::npos);
  EXPECT_EQ(cacheFiles(cacheFolder).size(), 1u);
}

TEST_F(ServedPromptCache, TheNoDiskCacheHeaderKeepsARequestOffTheDisk) {
  start();
  const auto reply = chat("hello", /*noDiskCache=*/true);
  EXPECT_EQ(content(reply), expected("hello").text);
  // Listing the folder also requires that the helper created it, even though nothing was saved.
  EXPECT_TRUE(cacheFiles(cacheFolder).empty());
  EXPECT_EQ(helper->standardError().find("prompt cache: saved"), std::string::npos) << helper->standardError();
}

TEST_F(ServedPromptCache, ADamagedFileIsRefusedRemovedAndTheRequestStillAnswered) {
  start();
  chat("hello");
  ASSERT_TRUE(helper->waitForError("prompt cache: saved")) << helper->standardError();
  stop();
  const auto files = cacheFiles(cacheFolder);
  ASSERT_EQ(files.size(), 1u);
  // Kept to compare with the file saved later. The cut leaves the name unchanged, so the next run
  // still finds the file for this prefix and has to reject its contents.
  const auto wholeSize = fs::file_size(files[0]);
  fs::resize_file(files[0], wholeSize / 2);

  start();
  const auto reply = chat("world hello");
  EXPECT_TRUE(helper->waitForError("prompt cache: failed to load " + files[0].filename().string() + ": "))
      << helper->standardError();
  EXPECT_EQ(cachedTokens(reply), 0);
  EXPECT_EQ(content(reply), expected("world hello").text);
  // The damaged file went; this run's own prefix was saved whole in its place.
  EXPECT_TRUE(helper->waitForError("prompt cache: saved")) << helper->standardError();
  ASSERT_EQ(cacheFiles(cacheFolder).size(), 1u);
  // The same model and the same prefix must give a file of the same size, so a leftover half file
  // would fail here.
  EXPECT_EQ(fs::file_size(cacheFiles(cacheFolder)[0]), wholeSize);
}

TEST_F(ServedPromptCache, WeightsReplacedInTheSameFolderNeverMeetTheOldCaches) {
  start();
  chat("hello");
  ASSERT_TRUE(helper->waitForError("prompt cache: saved")) << helper->standardError();
  stop();
  const auto oldFiles = cacheFiles(cacheFolder);
  ASSERT_EQ(oldFiles.size(), 1u);

  std::this_thread::sleep_for(20ms);  // a modification time of its own
  // Path, alias and prompt all stay the same; only the weights tell the two runs apart.
  writeTinyModel(folder, 8);
  start();
  const auto reply = chat("hello");
  EXPECT_EQ(cachedTokens(reply), 0);
  EXPECT_EQ(content(reply), expected("hello").text);
  EXPECT_EQ(helper->standardError().find("prompt cache: loaded"), std::string::npos) << helper->standardError();
  EXPECT_TRUE(helper->waitForError("prompt cache: saved")) << helper->standardError();
  // The old file stays and the new one is stored beside it, so the two sets of weights must lead
  // to different file names.
  EXPECT_EQ(cacheFiles(cacheFolder).size(), 2u);
}

TEST_F(ServedPromptCache, ADraftModelAddsItsCountersAndLeavesTheGreedyAnswerUnchanged) {
  const fs::path draft = dir.path() / "tiny-draft";
  // Seed 7 is also the main model's seed in SetUp.
  writeTinyModel(draft, 7);
  const auto want = expected("hello");
  start({"--draft-model", draft.string(), "--draft-tokens", "3"});
  ASSERT_TRUE(helper->waitForError("draft model loaded")) << helper->standardError();

  // The second turn repeats the prompt when its prefix may already be cached; the answer and the
  // counters must hold there too.
  for (int turn = 0; turn < 2; ++turn) {
    const auto reply = chat("hello");
    EXPECT_EQ(content(reply), want.text) << "turn " << turn;
    ASSERT_TRUE(reply["timings"].contains("draft_n")) << reply.dump();
    ASSERT_TRUE(reply["timings"].contains("draft_n_accepted")) << reply.dump();
    EXPECT_GT(reply["timings"]["draft_n"].get<std::int64_t>(), 0);
    // The draft has the main model's weights: its proposals are accepted.
    EXPECT_GT(reply["timings"]["draft_n_accepted"].get<std::int64_t>(), 0);
    EXPECT_LE(reply["timings"]["draft_n_accepted"], reply["timings"]["draft_n"]);
  }
}
