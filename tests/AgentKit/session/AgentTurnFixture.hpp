// The fixture of whole agent turns against the llama-server stand-in: a
// session on a temporary project, its events, an approver and application
// tools the test sets, and a few readers of the history.
#pragma once

#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ScriptedLlamaServer.hpp"

namespace AgentKit {
// Readable failures: the kind, count and text of an end.
inline void PrintTo(const TurnEnd& end, std::ostream* out) {
  *out << "TurnEnd(" << static_cast<int>(end.kind) << ", " << end.count << ", \"" << end.text << "\")";
}
}  // namespace AgentKit

namespace AgentKitTurnTests {

using namespace std::chrono_literals;
using AgentKit::AgentEvent;
using AgentKit::AgentSession;
using AgentKit::AgentSessionConfiguration;
using AgentKit::TurnEnd;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using nlohmann::json;
namespace AE = AgentKit::AgentEvents;
namespace TR = AgentKit::TurnRecovery;

// Application tools "probe" and "probe_b" that run alone and answer through a
// function the test sets (on a thread of the shared pool); "ran <name>" by
// default. With `asks`, every call needs the user's approval.
class TurnTestProbes final : public AgentKit::ExternalToolProvider {
 public:
  std::function<std::string(const std::string& name)> answer = [](const std::string& name) { return "ran " + name; };
  bool asks = false;

  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override {
    co_return std::vector<EngineKit::JSONValue>{};
  }
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override {
    if (name != "probe" && name != "probe_b") co_return std::nullopt;
    co_return AgentKit::ExternalToolDescriptor(name, std::nullopt, asks, std::nullopt, true, true);
  }
  conc::Task<std::string> call(std::string name, std::string) override { co_return answer(name); }
};

class AgentTurnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ScriptedLlamaServer();
    streams = new conc::ThreadPool(2);
  }
  static void TearDownTestSuite() {
    delete streams;
    delete server;
    streams = nullptr;
    server = nullptr;
  }

  AgentSessionConfiguration turnConfiguration(std::int64_t contextLength = 8192) const {
    AgentSessionConfiguration c("tiny", AgentKit::ProjectRoot(project.path()),
                                AgentKit::PermissionPolicy(AgentKit::PermissionMode::ask, false, {}, {}), contextLength,
                                false, std::nullopt);
    c.retryDelays = {};
    c.skillSources = {};
    return c;
  }
  AgentSessionConfiguration probeConfiguration() const {
    auto c = turnConfiguration();
    c.externalTools = probes;
    return c;
  }

  // A session on the stand-in that asks `approver` (none: every action is skipped).
  AgentSession& makeSession(AgentSessionConfiguration c, std::vector<ChatMessage> history = {},
                            std::optional<int> port = std::nullopt) {
    auto client =
        std::make_shared<EngineKit::EngineClient>(EngineKit::EngineClient::baseURL(port.value_or(server->port())), true,
                                                  std::map<std::string, std::string>{}, streams);
    session = std::make_unique<AgentSession>(
        std::move(c), client, checkpoints, std::move(history), std::vector<AgentKit::AgentTodoItem>{}, sharedCheckpoint,
        [this](const AgentEvent& e) {
          std::lock_guard lock(mutex);
          events.push_back(e);
          changed.notify_all();
        },
        approver);
    return *session;
  }

  TurnEnd sendTurn(const std::string& text = "Do the task.") { return conc::spawn(pool, session->send(text)).get(); }
  std::vector<ChatMessage> turnHistory() { return conc::spawn(pool, session->history()).get(); }

  template <class E>
  std::vector<E> eventsOf() {
    std::lock_guard lock(mutex);
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  template <class E>
  void waitForEvent() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] {
      return std::any_of(events.begin(), events.end(),
                         [](const AgentEvent& e) { return std::holds_alternative<E>(e); });
    });
  }
  std::vector<std::string> roles(const std::vector<ChatMessage>& history) const {
    std::vector<std::string> out;
    for (const auto& m : history) out.emplace_back(OrvaneCore::rawValue(m.role));
    return out;
  }
  std::vector<std::string> toolTexts() {
    std::vector<std::string> out;
    for (const auto& m : turnHistory())
      if (m.role == ChatRole::tool) out.push_back(m.content);
    return out;
  }
  std::vector<std::int64_t> retryAttempts(TR::Failure failure) {
    std::vector<std::int64_t> out;
    for (const auto& r : eventsOf<AE::Retrying>())
      if (r.reason == failure) out.push_back(r.attempt);
    return out;
  }
  // The last two events are the run summary and then the turn's end.
  void expectClosedWith(const TurnEnd& end) {
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<AE::RunSummary>(events[events.size() - 2]));
    ASSERT_TRUE(std::holds_alternative<AE::TurnEnded>(events.back()));
    EXPECT_EQ(std::get<AE::TurnEnded>(events.back()).end, end);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const AgentEvent& e) { return std::holds_alternative<AE::TurnEnded>(e); }),
              1);
  }

  inline static ScriptedLlamaServer* server = nullptr;
  inline static conc::ThreadPool* streams = nullptr;
  TestSupport::TempDirectory project;
  conc::ThreadPool pool{2};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AgentEvent> events;
  std::unique_ptr<AgentSession> session;
  std::shared_ptr<TurnTestProbes> probes = std::make_shared<TurnTestProbes>();
  AgentSession::Approver approver;
  std::shared_ptr<AgentKit::CheckpointStore> checkpoints;
  std::optional<std::int64_t> sharedCheckpoint;
};

inline json readFileCall(const std::string& path) { return json{{"path", path}}; }

}  // namespace AgentKitTurnTests
