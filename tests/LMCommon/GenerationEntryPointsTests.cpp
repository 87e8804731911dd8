/*
 * Runs the token loop on scripted tokens and checks how it ends: by a stop token, or because the
 * reader drops the stream. Both tests wait for the task before reading the iterator's counters,
 * and both expect exactly one finalization.
 */
#include "TokenLoopSupport.hpp"

#include <LMCommon/GenerationEntryPoints.hpp>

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
  // The script goes on past "!" to the tokenizer's own end token, so only the extra stop token can
  // explain text that ends at "hello".
  script.push_back(LoopTokenizer::eos);
  auto iterator = std::make_unique<ScriptedIterator>(script, 100);
  // Taken before the iterator is moved away; the shared counter can still be read afterwards.
  auto finalizations = iterator->finalizations;
  auto [stream, task] = generateTask(5, configuration, tokenizer, std::move(iterator));
  const auto events = drain(std::move(stream));
  task.get();
  ASSERT_GE(events.size(), 2u);
  std::string text;
  // The last event is left out because it must be the info; events without text add nothing.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) text += events[i].chunk().value_or("");
  EXPECT_EQ(text, "hello");
  ASSERT_TRUE(events.back().info());
  EXPECT_EQ(events.back().info()->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(events.back().info()->promptTokenCount, 5);
  EXPECT_EQ(*finalizations, 1);
}

TEST(GenerateTask, DroppingTheStreamMidwayCancelsTheLoopPromptly) {
  auto tokenizer = std::make_shared<LoopTokenizer>();
  std::vector<std::int64_t> endless(100000, 'a');
  auto iterator = std::make_unique<ScriptedIterator>(endless, std::nullopt);
  auto finalizations = iterator->finalizations;
  auto drawn = std::make_shared<std::atomic<std::int64_t>>(0);
  iterator->onNext = [drawn](std::int64_t) { ++*drawn; };
  auto [stream, task] = generateTask(0, ModelConfiguration("test/stream"), tokenizer, std::move(iterator));
  {
    conc::MainExecutor main;
    auto readOne = [](conc::AsyncStream<Generation> s) -> conc::Task<bool> {
      co_return (co_await s.next()).has_value();  // the stream is dropped on return
    };
    EXPECT_TRUE(conc::runMain(main, readOne(std::move(stream))));
  }
  task.get();
  EXPECT_TRUE(task.isCancelled());
  EXPECT_EQ(*finalizations, 1);
  // Fewer draws than scripted tokens shows that the loop stopped early and did not run to the end.
  EXPECT_LT(drawn->load(), 100000);
}

}  // namespace
