// The status chip's value derived from the root state and an agent's
// controller, its label texts, and the memory text beside it.
#include <gtest/gtest.h>

#include <AgentKit/tools/ToolInvocation.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/ParallelLookups.hpp>
#include <Orvane/transcript/RunStatus.hpp>

#include "../ChatFlowFixture.hpp"

namespace {

using namespace std::chrono_literals;
using AgentKit::ToolInvocation;
using Orvane::AgentCallState;
using Orvane::RunStatus;
using S = Orvane::RunStatus;

AgentCallState running(std::optional<ToolInvocation> invocation, std::optional<std::string> external = std::nullopt) {
  return AgentCallState{std::move(invocation), std::move(external), std::nullopt, {}, {}, std::nullopt};
}

struct RunStatusTest : ::testing::Test, chatflowtest::ChatFlowFixture {
  std::shared_ptr<Orvane::AgentController> agent = makeAgent(OrvaneCore::UUID::random());
  RunStatus chat() const { return Orvane::runStatus(*state, nullptr); }
  RunStatus ofAgent() const { return Orvane::runStatus(*state, agent.get()); }
  std::string folder() const { return agent->root.url().filename().string(); }
};

TEST_F(RunStatusTest, LoadingWinsOverEverythingAndCountsWholeSeconds) {
  state->status.status.set(Orvane::StatusItem::loading("Qwen", EngineKit::LoadPhase::starting()));
  EXPECT_EQ(chat(), (S{S::Loading{"Qwen", std::nullopt, std::nullopt}}));
  EXPECT_EQ(chat().text(), "Loading Qwen");
  state->status.status.set(Orvane::StatusItem::loading("Qwen", EngineKit::LoadPhase::loading(4'900ms)));
  state->models.loadEstimateSeconds.set(12);
  EXPECT_EQ(chat().text(), "Loading Qwen \u00B7 4 s (usually about 12 s)");
  // A running tool step of the agent does not show while a model loads.
  agent->isRunning.set(true);
  agent->calls.set({{"c1", running(ToolInvocation(ToolInvocation::ReadFile{"a.txt", {}, {}}))}});
  EXPECT_EQ(ofAgent(), (S{S::Loading{"Qwen", 4, 12}}));
}

TEST_F(RunStatusTest, ToolSteps) {
  agent->isRunning.set(true);
  // Two file reads at once: the lookups line, not either label.
  agent->calls.set({{"c1", running(ToolInvocation(ToolInvocation::ReadFile{"a.txt", {}, {}}))},
                    {"c2", running(ToolInvocation(ToolInvocation::ReadFile{"b.txt", {}, {}}))}});
  EXPECT_EQ(ofAgent(), (S{S::Tool{"Reading 2 files at once"}}));
  // One running call: its label; finished calls do not count.
  auto calls = agent->calls();
  calls.at("c2").outcome = AgentKit::ToolOutcome::done("ok");
  agent->calls.set(calls);
  EXPECT_EQ(ofAgent(), (S{S::Tool{"Read a.txt"}}));
  // A lent tool by its name; several running calls always give the same one.
  agent->calls.set({{"c1", running(std::nullopt, "web_search")},
                    {"c2", running(ToolInvocation(ToolInvocation::RunCommand{"make", {}, {}}))}});
  EXPECT_EQ(ofAgent(), (S{S::Tool{"web_search"}}));
  EXPECT_EQ(ofAgent(), ofAgent());
  // A call with neither invocation nor name falls through to the progress rules.
  agent->calls.set({{"c1", running(std::nullopt)}});
  EXPECT_EQ(ofAgent(), (S{S::Working{"Working in " + folder() + "\u2026"}}));
}

TEST_F(RunStatusTest, ParallelLookupTexts) {
  const auto text = [](std::map<std::string, AgentCallState> calls) {
    return Orvane::parallelLookupsText(calls, true);
  };
  const auto read = running(ToolInvocation(ToolInvocation::ReadFile{"a", {}, {}}));
  const auto search = running(ToolInvocation(ToolInvocation::Search{"x", {}}));
  const auto list = running(ToolInvocation(ToolInvocation::ListFiles{".", {}}));
  const auto git = running(ToolInvocation(ToolInvocation::GitStatus{}));
  const auto command = running(ToolInvocation(ToolInvocation::RunCommand{"ls", {}, {}}));
  EXPECT_EQ(text({{"1", search}, {"2", list}}), "Running 2 searches at once");
  EXPECT_EQ(text({{"1", read}, {"2", git}, {"3", command}}), "Running 2 lookups at once");
  EXPECT_EQ(text({{"1", read}, {"2", running(std::nullopt, "fetch")}}), "Running 2 lookups at once");
  EXPECT_EQ(text({{"1", read}, {"2", command}}), std::nullopt);
  EXPECT_EQ(Orvane::parallelLookupsText({{"1", read}, {"2", read}}, false), std::nullopt);
}

TEST_F(RunStatusTest, ProgressOfAChatAndOfAnAgent) {
  // A total of 0 is ignored.
  state->turn.promptProgress.set(EngineKit::PromptProgress{.total = 0, .cache = 0, .processed = 0, .timeMs = {}});
  EXPECT_EQ(chat(), (S{S::Working{"Thinking\u2026"}}));
  agent->promptProgress.set(EngineKit::PromptProgress{.total = 0, .cache = 0, .processed = 0, .timeMs = {}});
  EXPECT_EQ(ofAgent(), (S{S::Working{"Working in " + folder() + "\u2026"}}));

  state->turn.promptProgress.set(EngineKit::PromptProgress{.total = 4096, .cache = 0, .processed = 1024, .timeMs = {}});
  EXPECT_EQ(chat(), (S{S::Prefill{1024, 4096}}));
  EXPECT_EQ(chat().text(), "Prefill 1,024 / 4,096 \u00B7 25%");
  EXPECT_TRUE(chat().showsProgressBar());
  // Streamed reasoning ends the prefill even with the prompt not read to its end.
  state->turn.streamingReasoning.set("Let me see");
  EXPECT_EQ(chat(), (S{S::Generating{std::nullopt}}));
  EXPECT_EQ(chat().text(), "Writing");
  state->turn.liveTokensPerSecond.set(31.42);
  EXPECT_EQ(chat().text(), "Writing \u00B7 31.4 tok/s");
  // The agent's own figures count, not the chat's.
  agent->liveTokensPerSecond.set(0.0);
  EXPECT_EQ(ofAgent(), (S{S::Generating{0.0}}));
}

TEST(RunStatusText, LabelsSymbolsAndEquality) {
  const S over{S::Prefill{5000, 4096}};
  EXPECT_EQ(over.text(), "Prefill 5,000 / 4,096 \u00B7 100%");
  EXPECT_FALSE((S{S::Prefill{0, 0}}).showsProgressBar());
  EXPECT_EQ((S{S::Prefill{0, 0}}).prefillPercent(), 0);
  EXPECT_EQ((S{S::Generating{0.0}}).text(), "Writing \u00B7 0.0 tok/s");
  EXPECT_EQ((S{S::Tool{"Read a"}}).symbol(), "wrench.and.screwdriver");
  EXPECT_EQ((S{S::Working{"Thinking\u2026"}}).symbol(), "ellipsis");
  EXPECT_EQ(over.text([](std::int64_t n) { return "<" + std::to_string(n) + ">"; }),
            "Prefill <5000> / <4096> \u00B7 100%");
  // An absent speed equals only an absent one; the hash follows.
  EXPECT_NE((S{S::Generating{std::nullopt}}), (S{S::Generating{0.0}}));
  EXPECT_NE(std::hash<S>{}(S{S::Generating{std::nullopt}}), std::hash<S>{}(S{S::Generating{0.0}}));
  EXPECT_EQ(std::hash<S>{}(S{S::Tool{"x"}}), std::hash<S>{}(S{S::Tool{"x"}}));
  EXPECT_NE(std::hash<S>{}(S{S::Tool{"x"}}), std::hash<S>{}(S{S::Working{"x"}}));
}

TEST(RunStatusText, MemoryTexts) {
  using namespace OrvaneCore::ByteSize;
  EXPECT_EQ(Orvane::memoryUsageText(150 * gib, 192 * gib), "150 / 192 GB");
  EXPECT_EQ(Orvane::memoryUsageText(512 * mib, 8 * gib), "512 MB / 8 GB");
  EXPECT_EQ(Orvane::memoryUsageText(12 * gib + gib / 3, 64 * gib), "12.3 / 64 GB");
}

}  // namespace
