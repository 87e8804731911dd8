// One chat turn end to end through the engine manager: it starts a real
// engine program (the helper program on a tiny random-weight model folder, or
// the llama-server stand-in), and a chat session sends a message to it and
// stores the streamed reply in a real chat store. Runs in a PID namespace of
// its own, since unloading signals the engine's process group.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>

#include <http/Client.hpp>

#include <tinymodel/TinyModel.hpp>

#include "../../EngineKit/PidNamespace.hpp"
#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChatKit::TurnUpdate;

struct EngineUnderTest {
  fs::path program;  // linked where the registry looks for it
  fs::path link;     // below the helpers folder
  OrvaneCore::ModelFormat format;
  std::string engineID;
};

// Loads the model through the engine manager, runs one turn and checks what
// the turn reported and stored; the reply itself is whatever the engine says.
void runOneTurn(const EngineUnderTest& engine, const fs::path& dir, const fs::path& modelURL) {
  const fs::path program = dir / "helpers" / engine.link;
  fs::create_directories(program.parent_path());
  fs::create_symlink(engine.program, program);

  EngineKit::EngineProcess::Timeouts timeouts;
  timeouts.start = 30s;
  timeouts.load = 60s;
  timeouts.pollInterval = 20ms;
  timeouts.terminateGrace = 500ms;
  auto manager = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
      EngineKit::EngineRegistry(dir / "helpers", std::nullopt), dir / "logs", std::nullopt, {}, timeouts, 2});

  conc::ThreadPool pool(3);
  auto await = [&pool](auto task) { return conc::spawn(pool, std::move(task)).get(); };
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("tiny");
  load.modelURL = modelURL;
  load.format = engine.format;
  load.contextLength = 2048;
  const EngineKit::LoadedModel model = await(manager->load(load));
  auto client = await(manager->client(load.modelID));
  ASSERT_TRUE(client);

  StoreHarness harness;
  auto thread = harness->createThread(false, "some-other-model", std::nullopt, "New chat");
  std::vector<EngineKit::EngineTimings> told;
  ChatKit::ChatSession::Options options;
  options.onTimings = [&told](EngineKit::EngineTimings t) -> conc::Task<void> {
    told.push_back(t);
    co_return;
  };
  ChatKit::ChatSession session(thread.id, model, *harness, std::make_shared<EngineKit::EngineClient>(*client),
                               std::move(options));
  auto outcome = await(consume(session.send("hello", {}, ChatKit::GenerationSettings(0.0, std::nullopt, 8))));
  await(manager->stopAll());
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  // started first and finished last; in between the reply as it grew (and
  // perhaps the engine's progress in reading the prompt).
  ASSERT_GE(outcome.updates.size(), 3u);
  EXPECT_TRUE(outcome.updates.front().is<TurnUpdate::Started>());
  EXPECT_TRUE(outcome.updates.back().is<TurnUpdate::Finished>());
  EXPECT_GE(outcome.count<TurnUpdate::Content>(), 1u);
  EXPECT_EQ(outcome.count<TurnUpdate::Content>() + outcome.count<TurnUpdate::Progress>(), outcome.updates.size() - 2);

  auto stored = harness->messages(thread.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "hello");
  const auto& reply = stored[1];
  const auto& finished = *outcome.last<TurnUpdate::Finished>();
  ASSERT_TRUE(outcome.last<TurnUpdate::Content>());
  EXPECT_EQ(reply.content, outcome.last<TurnUpdate::Content>()->text);
  EXPECT_FALSE(reply.content.empty());
  EXPECT_EQ(finished.message.content, reply.content);
  EXPECT_EQ(reply.engineID, engine.engineID);
  EXPECT_EQ(reply.modelID, "tiny");
  ASSERT_TRUE(reply.tokensIn);
  EXPECT_GT(*reply.tokensIn, 0);
  ASSERT_TRUE(reply.tokensOut);
  EXPECT_GT(*reply.tokensOut, 0);
  EXPECT_LE(*reply.tokensOut, 8);
  EXPECT_TRUE(reply.firstTokenMs);
  EXPECT_TRUE(finished.stats.finishReason);

  auto t = harness->thread(thread.id).value();
  EXPECT_EQ(t.modelID, "tiny");
  EXPECT_EQ(t.title, "hello");
}

class ChatSessionWithEngine : public ::testing::Test {
 protected:
  // The HTTP library's one-time set-up keeps state per thread; done on the
  // main thread it is released at exit instead of staying with a pool
  // thread that outlives the test.
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(ChatSessionWithEngine, ATurnAgainstTheHelperProgramOnATinyModel) {
  ORVANE_IN_PID_NAMESPACE();
  TempDir dir;
  tinymodel::writeFolder(dir.path / "tiny", tinymodel::TinyModelOptions{});
  runOneTurn({ORVANE_HELPER_PROGRAM, "mlx/1_0_0/orvane-mlx-helper",
              OrvaneCore::ModelFormat::mlx, "mlx"},
             dir.path, dir.path / "tiny");
}

TEST_F(ChatSessionWithEngine, ATurnAgainstTheLlamaServerStandIn) {
  ORVANE_IN_PID_NAMESPACE();
  TempDir dir;
  std::ofstream(dir.path / "model.gguf") << "";
  runOneTurn({ORVANE_FAKE_LLAMA_SERVER, "llama-cpp/b12451/llama-server", OrvaneCore::ModelFormat::gguf, "llama.cpp"},
             dir.path, dir.path / "model.gguf");
}

}  // namespace
}  // namespace ChatKitTests
