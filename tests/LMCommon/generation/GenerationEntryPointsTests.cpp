/*
 * Drives the generation entry points end to end, once with scripted token iterators and once with
 * a tiny deterministic model, so the exact text, counts and stop reasons are known in advance. The
 * task-returning forms give back a stream and a task: a test drains the stream or drops it early,
 * then calls get() on the task before it reads the counters the loop has been updating. Dropping
 * the stream is the cancel signal in these tests, and the loop must still finalize its iterator
 * exactly once.
 */
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/generation/GenerationEntryPoints.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

TEST(GenerateTask, StreamsTextThenOneInfoAndTheTaskEndsAfterTheFinish) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelConfiguration configuration("test/stream");
  configuration.extraEOSTokens = {"!"};  // no stop strings given: "!" also cuts the text
  auto script = bytesOf("hello! world");
  script.push_back(LoopTokenizer::eos);
  auto iterator = std::make_unique<ScriptedIterator>(script, 100);
  // The counter handle is copied out first because the iterator pointer is null once it has been
  // moved into the task.
  auto finalizations = iterator->finalizations;
  auto [stream, task] = generateTask(5, configuration, tokenizer, std::move(iterator));
  const auto events = drain(std::move(stream));
  // Waiting for the task here means the loop has finished before the finalization count is read
  // below.
  task.get();
  ASSERT_GE(events.size(), 2u);
  std::string text;
  // The last event is left out because it must be the info record. Writing the bound as i + 1 <
  // size avoids the unsigned wrap of size - 1, and events without a chunk add an empty string.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) text += events[i].chunk().value_or("");
  EXPECT_EQ(text, "hello");
  ASSERT_TRUE(events.back().info());
  EXPECT_EQ(events.back().info()->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(events.back().info()->promptTokenCount, 5);
  EXPECT_EQ(*finalizations, 1);
}

TEST(GenerateTask, DroppingTheStreamMidwayCancelsTheLoopPromptly) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  // The script is long enough that a loop which ignored the dropped stream would draw all 100000
  // tokens, which the last check rules out.
  std::vector<std::int64_t> endless(100000, 'a');
  auto iterator = std::make_unique<ScriptedIterator>(endless, std::nullopt);
  auto finalizations = iterator->finalizations;
  // The count is atomic and shared because the hook can run on the loop's thread and must not
  // refer to a local of this test.
  auto drawn = std::make_shared<std::atomic<std::int64_t>>(0);
  iterator->onNext = [drawn](std::int64_t) { ++*drawn; };
  auto [stream, task] = generateTask(0, ModelConfiguration("test/stream"), tokenizer, std::move(iterator));
  {
    conc::MainExecutor main;
    // The stream is taken by value, so the coroutine owns it and its end destroys the stream. The
    // lambda captures nothing, so no capture can dangle while the coroutine is suspended.
    auto readOne = [](conc::AsyncStream<Generation> s) -> conc::Task<bool> {
      co_return (co_await s.next()).has_value();  // the stream is dropped on return
    };
    EXPECT_TRUE(conc::runMain(main, readOne(std::move(stream))));
  }
  task.get();
  EXPECT_TRUE(task.isCancelled());
  EXPECT_EQ(*finalizations, 1);
  EXPECT_LT(drawn->load(), 100000);
}

// Favours the token after the last one: from "a" it writes "bcd...".
class NextByteModel : public LanguageModel {
 public:
  // Covers the byte values 0 to 255 and four more ids. It is also the modulus below, so id 259 is
  // followed by 0.
  static constexpr std::int64_t vocabulary = 260;
  // The next token depends on the current one alone, so there is no state to keep and an empty
  // cache list is enough.
  Caches newCache(const GenerateParameters*) override { return {}; }
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                        const PrefillParameters&) override {
    // The prompt comes without a batch axis. expandDims(0) turns [n] into the [1, n] form, and the
    // whole prompt is evaluated in one call.
    return PrepareResult::logits(callAsFunction(LMInput::Text(input.text.tokens.expandDims(0)), &cache, state));
  }
  using LanguageModel::callAsFunction;
  LMOutput callAsFunction(const LMInput::Text& input, Caches*, const std::optional<LMOutput::State>&) override {
    const auto tokens = input.tokens.toVector<std::int64_t>();
    // One row of 260 scores is appended per input token, which is the row-major order of the {1,
    // n, vocabulary} shape. For 'a' (97) only column 98 is 1, so greedy sampling picks 'b'.
    std::vector<float> logits;
    for (auto token : tokens)
      for (std::int64_t v = 0; v < vocabulary; ++v) logits.push_back(v == (token + 1) % vocabulary ? 1.0f : 0.0f);
    return LMOutput(arrays::Array(logits, {1, static_cast<std::int64_t>(tokens.size()), vocabulary}));
  }
};

TEST(GenerateSynchronously, PromptTokenFormStopsAtAnExtraEndTextAndDecodes) {
  auto model = std::make_shared<NextByteModel>();
  // From "a" the model writes b, c, d, e. The extra end text "e" stops the run before the limit of
  // 20 and is itself left out of the output.
  const auto result =
      generate(bytesOf("a"), greedy(20), model, std::make_shared<LoopTokenizer>(), std::set<std::string>{"e"},
               [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; });
  EXPECT_EQ(result.output, "bcd");
  EXPECT_EQ(result.inputText.tokens.toVector<std::int64_t>(), bytesOf("a"));
  EXPECT_FALSE(model->training());

  // With no end text, the limit of 2 tokens is what ends the run, since the callback asks for more
  // each time.
  const auto limited = generate(bytesOf("a"), greedy(2), model, std::make_shared<LoopTokenizer>(), std::nullopt,
                                [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; });
  EXPECT_EQ(limited.output, "bc");
}

TEST(GenerateTokens, IncludeStopTokenDeliversTheEndTokenLast) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelConfiguration configuration("test/raw");
  // The model writes b, c, d from "a", so making 'd' an end token stops it at the third draw. That
  // token is delivered and counted only when include is true, giving 3 instead of 2.
  configuration.eosTokenIds = {'d'};
  ModelContext context(configuration, std::make_shared<NextByteModel>(), nullptr, tokenizer);
  const LMInput input(arrays::Array(bytesOf("a")));
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    std::vector<std::int64_t> tokens;
    std::optional<GenerateCompletionInfo> info;
    for (const auto& event : drain(generateTokens(input, std::nullopt, std::nullopt, greedy(20), context, include))) {
      if (auto token = event.token()) tokens.push_back(*token);
      if (auto last = event.info()) info = last;
    }
    EXPECT_EQ(tokens, include ? bytesOf("bcd") : bytesOf("bc"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->generationTokenCount, include ? 3 : 2);
    EXPECT_EQ(info->promptTokenCount, 1);
    EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
  }
}

TEST(GenerateTokens, CancellingMidStreamEndsPromptlyAndTheModelGeneratesAgain) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelContext context(ModelConfiguration("test/raw"), std::make_shared<NextByteModel>(), nullptr, tokenizer);
  const LMInput input(arrays::Array(bytesOf("a")));
  auto [stream, task] = generateTokensTask(input, std::nullopt, std::nullopt, greedy(100000), context);
  {
    conc::MainExecutor main;
    auto readTwo = [](conc::AsyncStream<TokenGeneration> s) -> conc::Task<bool> {
      const bool first = (co_await s.next()).has_value();
      // The second read is awaited only if the first gave a value, so true means that two events
      // really arrived.
      co_return first && (co_await s.next()).has_value();  // the stream is dropped on return
    };
    EXPECT_TRUE(conc::runMain(main, readTwo(std::move(stream))));
  }
  task.get();
  EXPECT_TRUE(task.isCancelled());

  // The same context is used again after the cancelled run. Starting at 'b' shows that nothing of
  // the earlier run leaks into this one.
  std::vector<std::int64_t> tokens;
  for (const auto& event : drain(generateTokens(input, std::nullopt, std::nullopt, greedy(3), context)))
    if (auto token = event.token()) tokens.push_back(*token);
  EXPECT_EQ(tokens, bytesOf("bcd"));
}

}  // namespace
