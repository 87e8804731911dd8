/*
 * Tests what happens to logits before sampling, and the bookkeeping of speculative decoding.
 * Penalty contexts remember recent tokens in a ring, first loaded from the prompt and then
 * extended by each drawn token, and process() adjusts the scores of the tokens still in that
 * window. GenerationComponents puts the penalties in front of the appended processors and returns
 * a chain, or null when there is nothing to run. The remaining tests cover the soft cap on logits,
 * the acceptance counters and the memory budget, which share no state with the processors.
 */
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/layers/LogitSoftcap.hpp>
#include <LMCommon/speculative/SpeculativeDecodingMemoryPolicy.hpp>
#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;

namespace {
Array tokens(std::vector<std::int32_t> ids) { return Array(ids); }
// Processors take a [batch, vocabulary] array, so the values become a single batch row.
Array row(std::vector<float> values) {
  auto n = static_cast<std::int64_t>(values.size());
  return Array(values, {1, n});
}
// Once the ring wraps, slot order no longer matches the order of arrival. Sorting makes the
// comparison depend on the contents alone.
std::vector<std::int32_t> windowOf(const TokenRing& ring) {
  auto w = ring.window().toVector<std::int32_t>();
  std::sort(w.begin(), w.end());
  return w;
}
// The range is half open: range(10, 30) has 20 values and ends at 29.
std::vector<std::int32_t> range(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Adds a marker value so tests can see the order of a chain.
struct AddProcessor : ValueLogitProcessor<AddProcessor> {
  explicit AddProcessor(float v) : value(v) {}
  void prompt(const Array&) override { ++prompts; }
  // Scaling before adding makes the result depend on the order of the chain. From 0, adding 1 and
  // then 2 gives (0 * 10 + 1) * 10 + 2 = 12, while the reverse order gives 21.
  Array process(const Array& logits) const override { return logits * Array(10.0f) + Array(value); }
  void didSample(const Array&) override { ++samples; }
  float value;
  int prompts = 0, samples = 0;
};
}  // namespace

TEST(LogitProcessor, RepetitionPenaltyDividesOrMultipliesOnce) {
  RepetitionContext ctx(1.5f, 20);
  // Token 1 occurs three times but is penalised once. A positive score is divided, 3 / 1.5 = 2,
  // and a negative one multiplied, -3 * 1.5 = -4.5, so both become less likely. Token 3 is not in
  // the prompt and keeps its score.
  ctx.prompt(tokens({0, 1, 2, 1, 1}));
  auto out = ctx.process(row({3.0f, -3.0f, 0.0f, 3.0f})).toVector<float>();
  EXPECT_EQ(out, (std::vector<float>{2.0f, -4.5f, 0.0f, 3.0f}));
}

TEST(LogitProcessor, PresenceOnceFrequencyPerOccurrence) {
  GenerateParameters p;
  p.presencePenalty = 0.25f;
  p.frequencyPenalty = 0.5f;
  auto proc = p.processor();
  ASSERT_NE(proc, nullptr);
  // Token 2 occurs three times, so it pays the presence penalty once and the frequency penalty
  // three times: 1 - 0.25 - 1.5 = -0.75. Token 1 is absent and stays at 1.
  proc->prompt(tokens({2, 2, 2, 0}));
  auto out = proc->process(row({1.0f, 1.0f, 1.0f})).toVector<float>();
  EXPECT_FLOAT_EQ(out[0], 1.0f - 0.25f - 0.5f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f - 0.25f - 1.5f);
}

TEST(LogitProcessor, PenaltyWindows) {
  // A long prompt keeps its last 20 tokens; the first draw replaces the oldest.
  TokenRing ring(20);
  // The prompt is passed with a batch axis here and as a flat list further down; the ring accepts
  // both.
  ring.loadPrompt(Array(range(0, 30), {1, 30}));
  EXPECT_EQ(windowOf(ring), range(10, 30));
  // The window is full, so the write replaces 10, the oldest entry. A scalar works here just as
  // the one-element arrays do below.
  ring.append(Array::scalar(99, Dtype::Int32));
  auto expected = range(11, 30);
  expected.push_back(99);
  EXPECT_EQ(windowOf(ring), expected);

  // A short prompt fills up by drawing; the 16th draw overwrites the first prompt token.
  TokenRing shortRing(20);
  shortRing.loadPrompt(tokens({100, 101, 102, 103, 104}));
  EXPECT_EQ(windowOf(shortRing), range(100, 105));
  // Five prompt tokens and these 15 draws fill the 20 slots exactly. The write index wraps to 0,
  // where 100 still sits, so the next append overwrites it.
  for (std::int32_t t = 200; t < 215; ++t) shortRing.append(Array(std::vector<std::int32_t>{t}));
  EXPECT_EQ(shortRing.count, 20);
  EXPECT_EQ(shortRing.writeIndex, 0);
  shortRing.append(Array(std::vector<std::int32_t>{300}));
  auto after = windowOf(shortRing);
  EXPECT_EQ(std::count(after.begin(), after.end(), 100), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), 300), 1);
  EXPECT_EQ(after.size(), 20u);

  // An empty window leaves the logits alone.
  PresencePenaltyContext empty(1.0f, 4);
  EXPECT_EQ(empty.process(row({1.0f, 2.0f})).toVector<float>(), (std::vector<float>{1.0f, 2.0f}));
}

TEST(LogitProcessor, ProcessorOnlyForActivePenalties) {
  GenerateParameters p;
  // A repetition penalty of 0 counts as switched off, and so does a presence penalty whose window
  // holds no tokens. With no active penalty the result is null and not an empty processor.
  p.repetitionPenalty = 0.0f;
  p.presencePenalty = 1.0f;
  p.presenceContextSize = 0;
  EXPECT_EQ(p.processor(), nullptr);
  p.frequencyPenalty = -0.5f;  // negative penalties are applied as given
  auto proc = p.processor();
  auto* penalties = dynamic_cast<PenaltyProcessor*>(proc.get());
  ASSERT_NE(penalties, nullptr);
  EXPECT_FALSE(penalties->repetitionContext || penalties->presenceContext);
  EXPECT_TRUE(penalties->frequencyContext);
}

TEST(LogitProcessor, ChainRunsPenaltiesFirstAndCopiesAreIndependent) {
  GenerateParameters p;
  p.presencePenalty = 1.0f;
  GenerationComponents components;
  // The call returns a new value and leaves its receiver alone, so the result has to be assigned.
  // A factory is stored instead of a processor, which lets each logitProcessor() call build fresh
  // state.
  components = components.appendingLogitProcessor([] { return std::make_unique<AddProcessor>(0.5f); });
  auto proc = components.logitProcessor(p);
  auto* chain = dynamic_cast<ChainedLogitProcessor*>(proc.get());
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->processors().size(), 2u);
  EXPECT_NE(dynamic_cast<PenaltyProcessor*>(chain->processors()[0].get()), nullptr);

  proc->prompt(tokens({0}));
  // (1 - 1) * 10 + 0.5 for token 0: the penalty ran before the marker.
  EXPECT_EQ(proc->process(row({1.0f, 1.0f})).toVector<float>(), (std::vector<float>{0.5f, 10.5f}));

  // The copy must own its token window. After it has seen token 1 it penalises both tokens, while
  // the original still gives 10.5 for token 1; a shared window would pull that down to 0.5 as
  // well.
  auto copied = proc->copy();
  copied->didSample(Array(std::vector<std::int32_t>{1}));
  EXPECT_EQ(proc->process(row({1.0f, 1.0f})).toVector<float>(), (std::vector<float>{0.5f, 10.5f}));
  EXPECT_EQ(copied->process(row({1.0f, 1.0f})).toVector<float>(), (std::vector<float>{0.5f, 0.5f}));
}

TEST(GenerationComponents, AssemblyAndChaining) {
  GenerateParameters none;
  // Neither penalties nor appended processors are present, so callers get null and must allow for
  // it.
  EXPECT_EQ(GenerationComponents{}.logitProcessor(none), nullptr);

  auto components = GenerationComponents{}
                        .appendingLogitProcessor([] { return std::make_unique<AddProcessor>(1.0f); })
                        .appendingLogitProcessor([] { return std::make_unique<AddProcessor>(2.0f); });
  auto proc = components.logitProcessor(none);
  auto* chain = dynamic_cast<ChainedLogitProcessor*>(proc.get());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(dynamic_cast<AddProcessor&>(*chain->processors()[0]).value, 1.0f);
  EXPECT_EQ(dynamic_cast<AddProcessor&>(*chain->processors()[1]).value, 2.0f);
  EXPECT_EQ(proc->process(row({0.0f})).toVector<float>(), (std::vector<float>{12.0f}));

  int secondCalls = 0;
  // Validators run in the order they were appended, and an exception from one ends the run, so the
  // second is not reached.
  auto validated =
      GenerationComponents{}
          .appendingParameterValidator([](const GenerateParameters&) { throw std::invalid_argument("first"); })
          .appendingParameterValidator([&](const GenerateParameters&) { ++secondCalls; });
  EXPECT_THROW(validated.parameterValidator(none), std::invalid_argument);
  EXPECT_EQ(secondCalls, 0);
}

TEST(LogitSoftcap, BoundsAndTypes) {
  Array cap = Array::scalar(30.0, Dtype::Float32);
  // The expected values fit cap * tanh(x / cap). At x = 30 that is 30 * tanh(1) = 22.85, and at
  // 1000 or -1000 the curve has levelled off at 30 or -30.
  auto out = gemma4LogitSoftcap(Array(std::vector<float>{0.0f, 1000.0f, 30.0f, -1000.0f}), cap);
  auto v = out.toVector<float>();
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_FLOAT_EQ(v[1], 30.0f);
  EXPECT_NEAR(v[2], 22.85f, 0.01f);
  EXPECT_FLOAT_EQ(v[3], -30.0f);
  // The cap's type takes part in the promotion: BFloat16 logits with a Float32 cap come out as
  // Float32, while Float16 with a Float16 cap stays Float16.
  EXPECT_EQ(gemma4LogitSoftcap(Array(std::vector<float>{1.0f}).astype(Dtype::BFloat16), cap).dtype(), Dtype::Float32);
  Array halfCap = Array::scalar(30.0, Dtype::Float16);
  EXPECT_EQ(gemma4LogitSoftcap(Array(std::vector<float>{1.0f}).astype(Dtype::Float16), halfCap).dtype(),
            Dtype::Float16);
}

TEST(SpeculativeDecoding, TelemetryRates) {
  SpeculativeDecodingTelemetry t;
  // No round has been recorded yet, so each of these ratios has a zero denominator and must come
  // out as 0.
  EXPECT_EQ(t.acceptanceRate(), 0.0);
  EXPECT_EQ(t.meanAcceptedDraftTokensPerRound(), 0.0);
  EXPECT_EQ(t.meanEmittedTokensPerTargetCall(), 0.0);
  // Discarding with nothing emitted must leave the count at 0 and not take it below.
  t.discardGeneratedToken();
  EXPECT_EQ(t.emittedTokenCount, 0);
  // The arguments are drafted, accepted and verified tokens. Over three rounds that makes 10
  // drafted, 7 accepted and 13 verified, with one target call per round. The optional fourth
  // argument gives the draft model calls, which otherwise equal the drafted count: 4 + 3 + 1 = 8.
  t.recordRound(4, 3, 5);
  t.recordRound(3, 2, 4);
  t.recordRound(3, 2, 4, 1);
  EXPECT_EQ(t.rejectedDraftTokenCount(), 3);
  EXPECT_DOUBLE_EQ(t.acceptanceRate(), 0.7);
  EXPECT_DOUBLE_EQ(t.meanAcceptedDraftTokensPerRound(), 7.0 / 3.0);
  EXPECT_EQ(t.draftModelCallCount, 8);
  EXPECT_EQ(t.targetModelCallCount, 3);
  EXPECT_EQ(t.targetVerifiedTokenCount, 13);
}

TEST(SpeculativeDecoding, MemoryPolicy) {
  using Action = SpeculativeDecodingMemoryAction;
  EXPECT_EQ(SpeculativeDecodingMemoryPolicy(100, -5, Action::fail).additionalBytes, 0);
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t main, draft, extra;
    Action action;
    bool within, use;
  };
  // The limit is inclusive: 60 + 30 + 10 = 100 still fits and 101 does not. Over budget, only the
  // allow action keeps speculative decoding on. Without a limit any size fits, and a negative
  // model size is raised to 0, as the last check in the loop confirms.
  const Case cases[] = {
      {100, 60, 30, 10, Action::fail, true, true},
      {100, 60, 31, 10, Action::fail, false, false},
      {100, 60, 31, 10, Action::fallbackToDefault, false, false},
      {100, 60, 31, 10, Action::allow, false, true},
      {std::nullopt, 1 << 30, 1 << 30, 0, Action::fail, true, true},
      {100, -50, 30, 10, Action::fail, true, true},
  };
  for (const auto& c : cases) {
    auto e = SpeculativeDecodingMemoryPolicy(c.limit, c.extra, c.action).evaluate(c.main, c.draft);
    EXPECT_EQ(e.isWithinBudget(), c.within) << c.main + c.draft + c.extra;
    EXPECT_EQ(e.shouldUseSpeculativeDecoding(), c.use) << c.main + c.draft + c.extra;
    EXPECT_GE(e.mainModelBytes, 0);
  }
  // A working set of 0 means that no limit is known. The largest unsigned value does not fit the
  // signed limit and is clamped to its maximum.
  EXPECT_FALSE(SpeculativeDecodingMemoryPolicy::recommendedWorkingSet(0).limitBytes);
  EXPECT_EQ(SpeculativeDecodingMemoryPolicy::recommendedWorkingSet(~0ull).limitBytes,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(SpeculativeDecodingMemoryPolicy::recommendedWorkingSet(0).action, Action::fallbackToDefault);
}
