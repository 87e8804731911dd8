// The driver of a generation run over scripted runtime streams: events in
// order, statistics from the completion information or from the run's own
// counts when a stop string ends the answer, rejected calls only logged.
#include <MLXHelperEngine/GenerationRun.hpp>

#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include "EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MLXHelperEngine;
using EngineTesting::run;
using LMCommon::Generation;
using MLXHelperCore::GenerationEvent;
using MLXHelperCore::GenerationStats;
using MLXHelperCore::StopReason;

namespace {

// Builds scripted Generation values, plays them through streamGeneration and compares the emitted
// events, statistics, log lines and unread values with literal expectations. The helpers below
// supply completion information and tool calls, and drive() runs one whole script and flattens the
// result into an Outcome. The driver's input is queued and closed before it starts, so a run never
// waits for a producer. The last test needs no stream: it checks how makeGenerateParameters maps a
// prepared request and how promptProgress adds cached tokens to its counts.
LMCommon::GenerateCompletionInfo info(LMCommon::GenerateStopReason reason, std::int64_t tokens) {
  LMCommon::GenerateCompletionInfo i;
  i.generationTokenCount = tokens;
  i.promptTime = 0.25;
  i.generateTime = 1.5;
  i.stopReason = reason;
  return i;
}

// The id is derived from the name, so "lookup" gets "id-lookup" and a test can tell that both
// fields reached the event. The single integer argument does not show up in the recorded events.
LMCommon::ToolCall modelToolCall(std::string name) {
  LMCommon::ToolCall c;
  c.function.name = std::move(name);
  c.function.arguments = {{"n", LMCommon::JSONValue(std::int64_t{1})}};
  c.id = "id-" + c.function.name;
  return c;
}

// Flattened result of one drive() call, so that tests can compare plain strings. A tool call is
// recorded as name and id joined by "#", as in "tool:lookup#id-lookup".
struct Outcome {
  std::vector<std::string> events;  // "c:", "r:", "tool:<name>"
  std::optional<GenerationStats> stats;
  std::vector<std::string> log;
  std::size_t unread = 0;  // values the driver left in the runtime's stream
};

// Feeds the values (then the end of the stream) and drives them through a
// splitter with these stop strings.
Outcome drive(const std::vector<Generation>& values, std::vector<std::string> stops, bool reasoning = false) {
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  for (const auto& value : values) continuation.yield(value);
  // Without this the driver, and later the counting loop, would wait for more values in scripts
  // that have no completion information.
  continuation.finish();
  auto [events, sink] = MLXHelperCore::makeGenerationEventStream();
  auto splitter =
      TextSplitter::make(LMCommon::ReasoningConfig::thinkTagsWithEnableThinking(), reasoning, false, std::move(stops));
  Outcome outcome;
  // Each script runs with 10 prompt tokens, 4 of them cached. run() blocks until the driver is
  // done, so the log callback may hold a reference to the local outcome.
  outcome.stats = run(
      streamGeneration(stream, splitter, sink, 10, 4, [&](std::string_view line) { outcome.log.emplace_back(line); }));
  // The sink has to be closed before the loop below, which reads events until next() returns
  // nothing.
  sink.finish();
  while (auto event = events.next()) {
    // Tests the payload kinds in turn. Any kind not named here becomes "?", so an unexpected event
    // breaks the comparison instead of vanishing.
    if (auto* c = std::get_if<GenerationEvent::Content>(&event->payload))
      outcome.events.push_back("c:" + c->text);
    else if (auto* r = std::get_if<GenerationEvent::Reasoning>(&event->payload))
      outcome.events.push_back("r:" + r->text);
    else if (auto* t = std::get_if<MLXHelperCore::GeneratedToolCall>(&event->payload))
      outcome.events.push_back("tool:" + t->name + "#" + t->id);
    else
      outcome.events.push_back("?");
  }
  // Drains what is left of the stream by reference. The lambda captures nothing, so the coroutine
  // depends only on its argument, which outlives the blocking run() below.
  auto count = [](conc::AsyncStream<Generation>& s) -> conc::Task<std::size_t> {
    std::size_t n = 0;
    while (co_await s.next()) ++n;
    co_return n;
  };
  outcome.unread = run(count(stream));
  return outcome;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(StreamGeneration, AStopStringEndsTheRunWithTheChunkCountAndNothingAfterIt) {
  const auto outcome =
      drive({Generation::chunk("Hello"), Generation::chunk("\n"), Generation::chunk("\nmore"),
             Generation::chunk("never"), Generation::info(info(LMCommon::GenerateStopReason::length, 9))},
            {"\n\n"});
  // The "\n" of the second chunk is held back as a possible start of the stop string. The third
  // chunk completes it, so neither the line breaks nor "more" come out.
  EXPECT_EQ(outcome.events, Strings{"c:Hello"});
  // ASSERT leaves the test here if there are no statistics, so the lines below never dereference
  // an empty optional.
  ASSERT_TRUE(outcome.stats);
  EXPECT_EQ(outcome.stats->stopReason, StopReason::stop);
  // Three chunks were read up to and including the one that completed the stop string. The 9 in
  // the completion information is not used, as the driver never gets to it.
  EXPECT_EQ(outcome.stats->completionTokens, 3);
  EXPECT_EQ(outcome.stats->promptTokens, 10);
  EXPECT_EQ(outcome.stats->cachedPromptTokens, 4);
  EXPECT_GE(outcome.stats->promptTime, 0);
  EXPECT_GE(outcome.stats->generateTime, 0);
  EXPECT_FALSE(outcome.stats->draftTokens);
  // "never" and the completion information stay in the stream, which shows that the driver stops
  // reading at the stop string.
  EXPECT_EQ(outcome.unread, 2u);
}

TEST(StreamGeneration, TheCompletionInformationGivesTheStatisticsAndReleasesHeldText) {
  auto end = info(LMCommon::GenerateStopReason::length, 7);
  end.speculativeDecodingTelemetry = LMCommon::SpeculativeDecodingTelemetry{};
  end.speculativeDecodingTelemetry->draftTokenCount = 6;
  end.speculativeDecodingTelemetry->acceptedDraftTokenCount = 4;
  const auto outcome = drive({Generation::chunk("abcE"), Generation::info(end)}, {"END"});
  // "E" could begin "END", so it is held until the end of the run and comes out as a second event.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(outcome.events, (Strings{"c:abc", "c:E"}));
  ASSERT_TRUE(outcome.stats);
  // 10 and 4 come from drive(), while 7 tokens, both times, the stop reason and the draft counts 6
  // and 4 come from the completion information.
  const GenerationStats expected{10, 4, 7, 0.25, 1.5, StopReason::length, 6, 4};
  EXPECT_EQ(*outcome.stats, expected);

  for (auto [runtime, reason] : {std::pair{LMCommon::GenerateStopReason::stop, StopReason::stop},
                                 std::pair{LMCommon::GenerateStopReason::cancelled, StopReason::cancelled}}) {
    // No telemetry is set on this information, so both draft counts must stay empty rather than
    // become zero.
    const auto plain = drive({Generation::chunk("x"), Generation::info(info(runtime, 1))}, {});
    ASSERT_TRUE(plain.stats);
    EXPECT_EQ(plain.stats->stopReason, reason);
    EXPECT_FALSE(plain.stats->draftTokens);
    EXPECT_FALSE(plain.stats->acceptedDraftTokens);
  }
}

TEST(StreamGeneration, AStopCompletedOnlyByTextReleasedAtTheEndKeepsTheRuntimesReasonAndCounts) {
  // The emitter holds "<" back as a possible "<think>"; only the end
  // releases it, and then the answer's " <" is a stop string.
  const auto outcome = drive(
      {Generation::chunk("answer <"), Generation::info(info(LMCommon::GenerateStopReason::length, 5))}, {" <"}, true);
  // The space before "<" is missing too: it may begin the stop string " <", so it is held and then
  // dropped with it.
  EXPECT_EQ(outcome.events, Strings{"c:answer"});
  ASSERT_TRUE(outcome.stats);
  // Although a stop string matched, the reason stays length, and the count is the reported 5, not
  // the one chunk read.
  EXPECT_EQ(outcome.stats->stopReason, StopReason::length);
  EXPECT_EQ(outcome.stats->completionTokens, 5);
}

TEST(StreamGeneration, HeldTextBeforeAToolCallFollowsItAndReasoningIsApart) {
  const auto outcome =
      drive({Generation::chunk("<think>why</think>see E"), Generation::toolCall(modelToolCall("lookup")),
             Generation::chunk("xyz"), Generation::info(info(LMCommon::GenerateStopReason::stop, 4))},
            {"END"}, true);
  // "E" is still held when the tool call arrives, so the call goes out first. "xyz" then rules out
  // "END" and the text comes out joined as "Exyz".
  EXPECT_EQ(outcome.events, (Strings{"r:why", "c:see ", "tool:lookup#id-lookup", "c:Exyz"}));
}

TEST(StreamGeneration, ARejectedToolCallIsOnlyLoggedAndGenerationGoesOn) {
  LMCommon::RejectedToolCall rejected(LMCommon::RejectedToolCall::Reason::invalidArguments,
                                      LMCommon::ToolCallFormat::json, "lookup", std::nullopt, "{\"n\":\"x\"}",
                                      "n must be an integer");
  LMCommon::RejectedToolCall bare(LMCommon::RejectedToolCall::Reason::undeclaredTool, LMCommon::ToolCallFormat::json,
                                  "other", std::nullopt, "{}");
  // With no detail, the log line ends right after the colon and space, as the second expected line
  // shows.
  bare.detail.reset();
  const auto outcome =
      drive({Generation::rejectedToolCall(rejected), Generation::chunk("still here"),
             Generation::rejectedToolCall(bare), Generation::info(info(LMCommon::GenerateStopReason::stop, 3))},
            {});
  EXPECT_EQ(outcome.events, Strings{"c:still here"});
  EXPECT_EQ(outcome.log, (Strings{"rejected tool call (invalid_arguments): n must be an integer",
                                  "rejected tool call (undeclared_tool): "}));
  ASSERT_TRUE(outcome.stats);
}

TEST(StreamGeneration, AStreamThatEndsWithoutItsInformationGivesNoStatistics) {
  const auto outcome = drive({Generation::chunk("cut")}, {});
  EXPECT_EQ(outcome.events, Strings{"c:cut"});
  // Neither a stop string nor completion information ended this run, so the result stays empty,
  // though the text was still delivered.
  EXPECT_FALSE(outcome.stats);
}

TEST(GenerationSettings, ParametersFollowTheRequestAndProgressCountsTheCache) {
  MLXPrepared prepared;
  prepared.maxTokens = 33;
  prepared.temperature = 0.5f;
  prepared.topP = 0.9f;
  auto p = makeGenerateParameters(prepared);
  EXPECT_EQ(p.maxTokens, 33);
  EXPECT_EQ(p.temperature, 0.5f);
  EXPECT_EQ(p.topP, 0.9f);
  // From here on the request has set nothing, so these are the defaults: zero for topK and minP,
  // no seed, no penalties and a window of 20.
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_FALSE(p.seed);
  EXPECT_FALSE(p.repetitionPenalty);
  EXPECT_FALSE(p.presencePenalty);
  EXPECT_FALSE(p.frequencyPenalty);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_FALSE(p.kvBits);
  EXPECT_FALSE(p.maxKVSize);
  EXPECT_FALSE(p.prefill.progress);
  EXPECT_EQ(p.toolCallPolicy.recovery, LMCommon::ToolCallRecoveryPolicy::conservative);
  EXPECT_EQ(p.toolCallPolicy.validation, LMCommon::ToolCallValidationPolicy::permissive);

  // Neutral values mean no penalty; a window of 0 or less means 20.
  prepared.sampling.repeatPenalty = 1.0;
  prepared.sampling.presencePenalty = 0.0;
  prepared.sampling.frequencyPenalty = 0.0;
  prepared.sampling.repeatLastN = 0;
  p = makeGenerateParameters(prepared);
  EXPECT_FALSE(p.repetitionPenalty);
  EXPECT_FALSE(p.presencePenalty);
  EXPECT_FALSE(p.frequencyPenalty);
  EXPECT_EQ(p.frequencyContextSize, 20);

  // Clears the neutral values set above, so that the next result depends only on the fields
  // assigned here.
  prepared.sampling = {};
  prepared.sampling.topK = 40;
  prepared.sampling.minP = 0.05;
  prepared.sampling.seed = 11;
  prepared.sampling.repeatPenalty = 1.1;
  prepared.sampling.presencePenalty = 0.5;
  prepared.sampling.frequencyPenalty = -0.25;
  prepared.sampling.repeatLastN = 64;
  p = makeGenerateParameters(prepared);
  EXPECT_EQ(p.topK, 40);
  EXPECT_EQ(p.minP, 0.05f);
  EXPECT_EQ(p.seed, 11u);
  EXPECT_EQ(p.repetitionPenalty, 1.1f);
  EXPECT_EQ(p.presencePenalty, 0.5f);
  EXPECT_EQ(p.frequencyPenalty, -0.25f);
  // The one repeatLastN value sets the window of all three penalties.
  EXPECT_EQ(p.repetitionContextSize, 64);
  EXPECT_EQ(p.presenceContextSize, 64);
  EXPECT_EQ(p.frequencyContextSize, 64);

  // 1,000 prompt tokens, 600 from the cache: the first report and a later one.
  EXPECT_EQ(promptProgress(0, 400, 1000, 600, 1.0), (MLXHelperCore::PromptProgress{1000, 600, 600, 1.0}));
  // 600 cached tokens plus 256 processed in this run give 856.
  EXPECT_EQ(promptProgress(256, 400, 1000, 600, 2.0), (MLXHelperCore::PromptProgress{1000, 600, 856, 2.0}));
  // 600 cached plus 450 to process exceed the stated 1,000, so the total becomes 1,050. The
  // processed count would be 600 + 500 = 1,100 and is held at that total.
  EXPECT_EQ(promptProgress(500, 450, 1000, 600, 3.0), (MLXHelperCore::PromptProgress{1050, 600, 1050, 3.0}));
}
