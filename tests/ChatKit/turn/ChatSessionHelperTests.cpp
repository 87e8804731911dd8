// One chat turn end to end: the engine manager starts the real helper program
// on a tiny random-weight model folder, and a chat session sends a message to
// it and stores the streamed reply in a real chat store. Runs in a PID
// namespace of its own, since unloading signals the engine's process group.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>

#include <tinymodel/TinyModel.hpp>

#include "../../EngineKit/PidNamespace.hpp"
#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChatKit::TurnUpdate;

TEST(ChatSessionWithHelper, ATurnAgainstTheHelperStoresTheReplyWithItsNumbers) {
  ORVANE_IN_PID_NAMESPACE();
  TempDir dir;
  const fs::path program =
      dir.path / "helpers" / "mlx" / "1_0_0" / "OrvaneMLXHelper.app/Contents/MacOS/orvane-mlx-helper";
  fs::create_directories(program.parent_path());
  fs::create_symlink(ORVANE_HELPER_PROGRAM, program);
  tinymodel::writeFolder(dir.path / "tiny", tinymodel::TinyModelOptions{});

  EngineKit::EngineProcess::Timeouts timeouts;
  timeouts.start = 30s;
  timeouts.load = 60s;
  timeouts.pollInterval = 20ms;
  timeouts.terminateGrace = 500ms;
  auto manager = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
      EngineKit::EngineRegistry(dir.path / "helpers", std::nullopt), dir.path / "logs", std::nullopt, {}, timeouts, 2});

  conc::ThreadPool pool(3);
  auto await = [&pool](auto task) { return conc::spawn(pool, std::move(task)).get(); };
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("tiny");
  load.modelURL = dir.path / "tiny";
  load.format = OrvaneCore::ModelFormat::mlx;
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
  ChatKit::GenerationSettings settings(0.0, std::nullopt, 12);
  auto outcome = await(consume(session.send("Say hello to the tiny model", {}, settings)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  // started first, content updates only in between (perhaps prompt progress), finished last.
  ASSERT_GE(outcome.updates.size(), 3u);
  EXPECT_TRUE(outcome.updates.front().is<TurnUpdate::Started>());
  EXPECT_TRUE(outcome.updates.back().is<TurnUpdate::Finished>());
  EXPECT_GE(outcome.count<TurnUpdate::Content>(), 1u);
  EXPECT_EQ(outcome.count<TurnUpdate::Content>() + outcome.count<TurnUpdate::Progress>(), outcome.updates.size() - 2);

  auto stored = harness->messages(thread.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "Say hello to the tiny model");
  const auto& reply = stored[1];
  const auto& finished = *outcome.last<TurnUpdate::Finished>();
  const auto& lastContent = *outcome.last<TurnUpdate::Content>();
  EXPECT_EQ(reply.content, lastContent.text);
  EXPECT_EQ(finished.message.content, reply.content);
  EXPECT_EQ(reply.engineID, "mlx");
  EXPECT_EQ(reply.modelID, "tiny");
  ASSERT_TRUE(reply.tokensIn);
  EXPECT_GT(*reply.tokensIn, 0);
  ASSERT_TRUE(reply.tokensOut);
  EXPECT_GT(*reply.tokensOut, 0);
  EXPECT_LE(*reply.tokensOut, 12);
  EXPECT_TRUE(reply.firstTokenMs);
  EXPECT_TRUE(finished.stats.finishReason);

  auto t = harness->thread(thread.id).value();
  EXPECT_EQ(t.modelID, "tiny");
  EXPECT_EQ(t.title, "Say hello to the tiny model");

  await(manager->stopAll());
}

}  // namespace
}  // namespace ChatKitTests
