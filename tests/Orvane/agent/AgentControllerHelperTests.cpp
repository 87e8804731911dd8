// One plain agent turn through the controller against the real helper
// program on a tiny random-weight model: the model writes nonsense, so only
// what holds whatever it writes is checked. Runs in a PID namespace of its
// own, since unloading signals the engine's process group.
#include <EngineKit/EngineManager.hpp>
#include <http/Client.hpp>
#include <tinymodel/TinyModel.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

TEST(AgentControllerHelper, APlainTurnOnTheHelperStoresItsReplyAndReportsTheEnginesTimings) {
  ORVANE_IN_PID_NAMESPACE();
  http::Client warmUp;
  AgentHarness h;
  // Logits that follow a fixed cycle through the vocabulary: a reply of
  // varied characters rather than a run of one token.
  tinymodel::TinyModelOptions options;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  tinymodel::writeFolder(h.dir.path() / "tiny", options);
  const fs::path program = h.dir.path() / "helpers" / "mlx/1_0_0/orvane-mlx-helper";
  fs::create_directories(program.parent_path());
  fs::create_symlink(ORVANE_HELPER_PROGRAM, program);
  EngineKit::EngineProcess::Timeouts timeouts;
  timeouts.start = 30s;
  timeouts.load = 60s;
  timeouts.pollInterval = 20ms;
  timeouts.terminateGrace = 500ms;
  auto manager = EngineKit::EngineManager::make(
      EngineKit::EngineManager::Configuration{EngineKit::EngineRegistry(h.dir.path() / "helpers", std::nullopt),
                                              h.dir.path() / "logs",
                                              std::nullopt,
                                              {},
                                              timeouts,
                                              2});
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("tiny");
  load.modelURL = h.dir.path() / "tiny";
  load.format = OrvaneCore::ModelFormat::mlx;
  load.contextLength = 4096;
  const auto loaded = conc::spawn(conc::globalExecutor(), manager->load(load)).get();

  auto s = AgentHarness::settings(loaded.port);
  s.baseURL = EngineKit::EngineClient::baseURL(loaded.port);
  s.contextLength = 4096;
  s.temperature = 0.0;
  s.profile.compact = true;
  const int before = h.closedTurns;
  h.controller->runTurn(loaded, s, AgentController::sending("Say hello."));
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns > before; }, 240s));

  EXPECT_FALSE(h.controller->isRunning());
  ASSERT_EQ(h.finished.size(), 1u);
  ASSERT_TRUE(h.controller->lastEnd());
  EXPECT_NE(h.controller->lastEnd()->kind, AgentKit::TurnEnd::Kind::engineError) << h.controller->lastEnd()->text;
  const auto messages = h.messages();
  ASSERT_GE(messages.size(), 2u) << "end " << static_cast<int>(h.controller->lastEnd()->kind);
  EXPECT_EQ(messages[0].role, ChatRole::user);
  EXPECT_EQ(messages[1].role, ChatRole::assistant);
  EXPECT_EQ(messages[1].modelID, "tiny");
  EXPECT_EQ(messages[1].engineID, "mlx");
  ASSERT_FALSE(h.timings.empty()) << "the engine's timings reach the owner";
  EXPECT_EQ(h.timings[0].second, OrvaneCore::OrvaneModelID("tiny"));
  EXPECT_TRUE(h.timings[0].first.predictedN);
  conc::spawn(conc::globalExecutor(), manager->stopAll()).get();
}

}  // namespace agentcontrollertest
