// The progress feed of an API-driven session on its own, with a manual clock:
// kept and live events, late followers, the bound of the history, tool calls
// announced once per turn, the measured time to the first token, and
// followers that leave or stop reading.
#include <Orvane/agent/ToolCallLabels.hpp>
#include <Orvane/headless/HeadlessSessionFeed.hpp>

#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

using namespace Orvane;
using namespace std::chrono_literals;
using Event = HeadlessSessionFeed::Event;
using Progress = AgentController::Progress;
namespace E = AgentKit::AgentEvents;

namespace {

struct FeedFixture {
  conc::MainExecutor main;
  HeadlessSessionFeed::Date now = HeadlessSessionFeed::Date(1000s);
  std::shared_ptr<HeadlessSessionFeed> feed = std::make_shared<HeadlessSessionFeed>([this] { return now; }, main);

  void progress(Progress::Kind kind) { feed->handle(Progress{kind, std::nullopt, std::nullopt}); }
  void event(AgentKit::AgentEvent e) { feed->handle(Progress{Progress::Kind::event, std::move(e), std::nullopt}); }
};

// Everything a finished stream holds.
std::vector<Event> feedDrain(HeadlessSessionFeed::Stream& stream) {
  auto read = [](HeadlessSessionFeed::Stream* s) -> conc::Task<std::vector<Event>> {
    std::vector<Event> out;
    while (auto e = co_await s->next()) out.push_back(*e);
    co_return out;
  };
  return conc::spawn(conc::globalExecutor(), read(&stream)).get();
}

std::vector<std::string> feedTypes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

E::PromptProgress feedPrefill(std::int64_t done) {
  return E::PromptProgress{EngineKit::PromptProgress{400, 10, done, {}}};
}

}  // namespace

TEST(HeadlessSessionFeed, KeepsTheNewest300KeptEvents) {
  FeedFixture f;
  f.progress(Progress::Kind::started);
  for (int i = 0; i < 350; ++i) f.event(feedPrefill(i));
  EXPECT_EQ(f.feed->history().size(), 300u);
  EXPECT_EQ(f.feed->history().front().done, 50);
  auto late = f.feed->subscribe();
  f.event(E::Text{"live"});
  f.progress(Progress::Kind::finished);
  const auto got = feedDrain(late);
  ASSERT_EQ(got.size(), 302u);  // 300 kept, the live text, done
  EXPECT_EQ(got.front().done, 50);
  EXPECT_EQ(got[299].done, 349);
  EXPECT_EQ(got[300].text, "live");
  EXPECT_EQ(got.back(), Event::doneEvent("finished"));
  EXPECT_EQ(f.feed->history().size(), 300u);
}

TEST(HeadlessSessionFeed, TimeToFirstTokenAndMetrics) {
  FeedFixture f;
  f.progress(Progress::Kind::started);
  f.now += std::chrono::microseconds(1'234'500);
  f.event(E::Text{"a"});
  f.now += 5s;
  f.event(E::Text{"b"});  // a later output doesn't move it
  EngineKit::EngineTimings t;
  t.predictedPerSecond = 20.5;
  t.promptPerSecond = 300;
  t.promptN = 40;
  t.predictedN = 12;
  t.cacheN = 8;
  t.promptMs = 88.5;
  f.event(E::Timings{t});
  ASSERT_TRUE(f.feed->metrics);
  EXPECT_EQ(*f.feed->metrics, (APIServerKit::HeadlessAgentAPI::GenerationMetrics{20.5, 300.0, 1235.0, 40, 12, 8}));
  // The next request reports timings before any output: the engine's prompt time.
  f.event(E::Timings{t});
  EXPECT_EQ(f.feed->metrics->ttftMs, 89.0);
  EngineKit::EngineTimings bare;
  f.event(E::Timings{bare});
  EXPECT_FALSE(f.feed->metrics->ttftMs);
  EXPECT_FALSE(f.feed->metrics->tokensPerSecond);
  // After a tool result the clock restarts.
  f.event(E::ToolResult{"c1", "read_file", AgentKit::ToolOutcome::done("x")});
  f.now += 300ms;
  f.event(E::Reasoning{"hm"});
  f.event(E::Timings{t});
  EXPECT_EQ(f.feed->metrics->ttftMs, 300.0);
}

TEST(HeadlessSessionFeed, ToolCallsAnnouncedOncePerTurn) {
  FeedFixture f;
  f.progress(Progress::Kind::started);
  const AgentKit::ToolInvocation read{AgentKit::ToolInvocation::ReadFile{"src/a.c", {}, {}}};
  f.event(E::ToolCall{"c1", read});
  f.event(E::ToolCall{"c1", read});
  f.event(E::ExternalToolCall{"x1", "web_search", std::string(300, 'q'), std::nullopt});
  f.event(E::ExternalToolCall{"x1", "web_search", "again", std::nullopt});
  f.event(E::ToolResult{"c1", "read_file", AgentKit::ToolOutcome::refused("no")});
  // A second start while running keeps the turn's history and tool calls.
  f.progress(Progress::Kind::started);
  f.event(E::ToolCall{"c1", read});
  EXPECT_EQ(feedTypes(f.feed->history()), (std::vector<std::string>{"tool", "tool", "tool_result"}));
  EXPECT_EQ(f.feed->history()[0].name, "read_file");
  EXPECT_EQ(f.feed->history()[0].summary, toolCallLabel(read));
  EXPECT_EQ(f.feed->history()[1].summary, "web_search " + std::string(200, 'q'));
  EXPECT_EQ(f.feed->history()[2].outcome, "refused");

  f.progress(Progress::Kind::finished);
  f.progress(Progress::Kind::started);  // a new turn from idle: a fresh history
  f.event(E::ToolCall{"c1", read});
  EXPECT_EQ(feedTypes(f.feed->history()), (std::vector<std::string>{"tool"}));
}

TEST(HeadlessSessionFeed, FollowersLiveLateAndGone) {
  FeedFixture f;
  f.feed->status = [] { return std::pair<std::string, std::optional<std::string>>{"failed", "it broke"}; };
  // Nothing runs: one "done" with the controller's status.
  auto idle = f.feed->subscribe();
  EXPECT_EQ(feedDrain(idle), (std::vector<Event>{Event::doneEvent("failed", "it broke")}));

  f.progress(Progress::Kind::started);
  auto first = f.feed->subscribe();
  auto second = std::make_unique<HeadlessSessionFeed::Stream>(f.feed->subscribe());
  f.event(feedPrefill(5));
  f.event(E::Text{"hello"});
  AgentKit::PendingAction action{"c9", AgentKit::PendingAction::Command{"make", "/p"}, {}, {}, "run_command"};
  f.feed->handle(Progress{Progress::Kind::approvalNeeded, std::nullopt, action});
  EXPECT_EQ(f.feed->followerCount(), 2u);
  second.reset();  // this follower goes away
  f.main.runUntilIdle();
  EXPECT_EQ(f.feed->followerCount(), 1u);
  auto late = f.feed->subscribe();  // joins mid-turn: kept events, no text
  f.event(E::Text{"more"});
  f.progress(Progress::Kind::finished);

  const auto all = feedDrain(first);
  EXPECT_EQ(feedTypes(all), (std::vector<std::string>{"prefill", "text", "approval_needed", "text", "done"}));
  EXPECT_EQ(all[2].approval, (APIServerKit::HeadlessAgentAPI::PendingApproval{"c9", "command", "make (in /p)"}));
  EXPECT_EQ(feedTypes(feedDrain(late)), (std::vector<std::string>{"prefill", "approval_needed", "text", "done"}));
  EXPECT_EQ(f.feed->followerCount(), 0u);
}

TEST(HeadlessSessionFeed, ModelLoadAndItsFailure) {
  FeedFixture f;
  f.feed->beginLoading("lib/model");
  EXPECT_TRUE(f.feed->isActive);
  EXPECT_TRUE(f.feed->isPreparing);
  auto during = f.feed->subscribe();
  f.feed->loadFailed("lib/model", "Tiny could not be loaded.");
  EXPECT_EQ(f.feed->failure, "Tiny could not be loaded.");
  const auto got = feedDrain(during);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Event::modelLoadEvent("lib/model", "loading"));
  EXPECT_EQ(got[1], Event::modelLoadEvent("lib/model", "failed"));
  EXPECT_EQ(got[2], Event::doneEvent("failed", "Tiny could not be loaded."));
  auto after = f.feed->subscribe();
  EXPECT_EQ(feedDrain(after), (std::vector<Event>{Event::doneEvent("failed", "Tiny could not be loaded.")}));

  // A load that works: the first turn keeps the load events in front.
  f.feed->beginLoading("lib/model");
  f.feed->isPreparing = false;
  f.feed->publish(Event::modelLoadEvent("lib/model", "loaded"), true);
  f.progress(Progress::Kind::started);
  EXPECT_FALSE(f.feed->failure);
  f.event(feedPrefill(1));
  EXPECT_EQ(feedTypes(f.feed->history()), (std::vector<std::string>{"model_load", "model_load", "prefill"}));
}

TEST(HeadlessSessionFeed, AFollowerThatStopsReadingIsLetGo) {
  FeedFixture f;
  f.progress(Progress::Kind::started);
  auto stalled = f.feed->subscribe();
  for (std::size_t i = 0; i <= HeadlessSessionFeed::followerBufferLimit; ++i) f.event(E::Text{"t"});
  EXPECT_EQ(f.feed->followerCount(), 0u);
  EXPECT_EQ(feedDrain(stalled).size(), HeadlessSessionFeed::followerBufferLimit);
}
