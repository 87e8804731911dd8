// Agent turns end to end against the real helper program on a tiny
// random-weight model, loaded through the engine manager: the model writes
// nonsense, so only what holds whatever it writes is checked. Runs in a PID
// namespace of its own, since unloading signals the engine's process group.
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <EngineKit/EngineManager.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Client.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "../../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace AgentTurnHelperTests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::AgentEvent;
using AgentKit::AgentSession;
using AgentKit::TurnEnd;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
namespace AE = AgentKit::AgentEvents;

class AgentTurnWithHelper : public ::testing::Test {
 protected:
  // The HTTP library's one-time set-up keeps state per thread; done on the
  // main thread it is released at exit.
  static void SetUpTestSuite() { http::Client warmUp; }
};

struct HelperTurnRun {
  TurnEnd end;
  std::vector<AgentEvent> events;
  std::vector<ChatMessage> history;
};

HelperTurnRun helperTurn(conc::ThreadPool& pool, const EngineKit::EngineClient& client, const fs::path& project,
                         std::vector<ChatMessage> history, std::optional<std::string> message) {
  AgentKit::AgentSessionConfiguration c("tiny", AgentKit::ProjectRoot(project),
                                        AgentKit::PermissionPolicy(AgentKit::PermissionMode::ask, false, {}, {}), 16384,
                                        false, AgentKit::ShellMode::off);
  c.compactPrompt = true;
  c.maxReplyTokens = 16;
  c.temperature = 0.0;
  c.retryDelays = {};
  c.skillSources = {};
  auto run = std::make_shared<HelperTurnRun>();
  std::mutex mutex;
  AgentSession session(
      c, std::make_shared<EngineKit::EngineClient>(client), nullptr, std::move(history), {}, std::nullopt,
      [&](const AgentEvent& e) {
        std::lock_guard lock(mutex);
        run->events.push_back(e);
      },
      AgentSession::Approver{});
  run->end = conc::spawn(pool, message ? session.send(*message) : session.resume()).get();
  run->history = conc::spawn(pool, session.history()).get();
  std::lock_guard lock(mutex);
  return *run;
}

TEST_F(AgentTurnWithHelper, TurnsAgainstTheHelperProgramOnATinyModel) {
  ORVANE_IN_PID_NAMESPACE();
  TestSupport::TempDirectory dir;
  tinymodel::writeFolder(dir.path() / "tiny", tinymodel::TinyModelOptions{});
  fs::create_directories(dir.path() / "project");
  const fs::path program = dir.path() / "helpers" / "mlx/1_0_0/orvane-mlx-helper";
  fs::create_directories(program.parent_path());
  fs::create_symlink(ORVANE_HELPER_PROGRAM, program);

  EngineKit::EngineProcess::Timeouts timeouts;
  timeouts.start = 30s;
  timeouts.load = 60s;
  timeouts.pollInterval = 20ms;
  timeouts.terminateGrace = 500ms;
  auto manager = EngineKit::EngineManager::make(
      EngineKit::EngineManager::Configuration{EngineKit::EngineRegistry(dir.path() / "helpers", std::nullopt),
                                              dir.path() / "logs",
                                              std::nullopt,
                                              {},
                                              timeouts,
                                              2});
  conc::ThreadPool pool(3);
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("tiny");
  load.modelURL = dir.path() / "tiny";
  load.format = OrvaneCore::ModelFormat::mlx;
  load.contextLength = 16384;
  conc::spawn(pool, manager->load(load)).get();
  auto client = conc::spawn(pool, manager->client(load.modelID)).get();
  ASSERT_TRUE(client);

  // One turn with the built-in tools on offer: the request is accepted and
  // the turn closes in order, whatever the model wrote.
  HelperTurnRun first = helperTurn(pool, *client, dir.path() / "project", {}, "List the files, please.");
  EXPECT_NE(first.end.kind, TurnEnd::Kind::engineError) << first.end.text;
  ASSERT_GE(first.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AE::RunSummary>(first.events[first.events.size() - 2]));
  ASSERT_TRUE(std::holds_alternative<AE::TurnEnded>(first.events.back()));
  EXPECT_EQ(std::get<AE::TurnEnded>(first.events.back()).end, first.end);
  EXPECT_EQ(std::count_if(first.events.begin(), first.events.end(),
                          [](const AgentEvent& e) { return std::holds_alternative<AE::TurnEnded>(e); }),
            1);
  EXPECT_TRUE(std::any_of(first.events.begin(), first.events.end(),
                          [](const AgentEvent& e) { return std::holds_alternative<AE::Usage>(e); }));
  // Messages are reported as they enter the history, before the summary.
  std::size_t messages = 0;
  for (std::size_t i = 0; i + 2 < first.events.size(); ++i) {
    if (std::holds_alternative<AE::Message>(first.events[i])) ++messages;
  }
  EXPECT_EQ(messages, first.history.size());

  // A tool result far larger than the context: the helper refuses the
  // request, the loop clips the result once and asks again.
  std::vector<ChatMessage> history{
      ChatMessage(ChatRole::user, "Read the log."),
      ChatMessage(ChatRole::assistant, "",
                  std::vector{EngineKit::ChatToolCall("call_0", {"read_file", R"({"path":"log.txt"})"})}),
      ChatMessage(ChatRole::tool, std::string(60000, 'y'), std::nullopt, "call_0", "read_file")};
  HelperTurnRun second = helperTurn(pool, *client, dir.path() / "project", history, std::nullopt);
  std::vector<AE::Retrying> retries;
  for (const auto& e : second.events)
    if (auto* r = std::get_if<AE::Retrying>(&e)) retries.push_back(*r);
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries[0], (AE::Retrying{1, AgentKit::TurnRecovery::Failure::contextOverflow}));
  EXPECT_LT(second.history[2].content.size(), 20000u);
  EXPECT_NE(second.end.kind, TurnEnd::Kind::engineError) << second.end.text;

  conc::spawn(pool, manager->stopAll()).get();
}

}  // namespace AgentTurnHelperTests
