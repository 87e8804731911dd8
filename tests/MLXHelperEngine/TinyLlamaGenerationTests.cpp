// Generation runs of the backend over tiny random-weight Llama and Qwen3 folders:
// greedy answers equal the runtime's own greedy tokens, stop strings and the
// token limit end a run with their reasons, progress is reported, and a run
// that is stopped or dropped ends without statistics and leaves the model
// ready for the next one.
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using MLXHelperCore::GenerationEvent;
using MLXHelperCore::GenerationStats;
using MLXHelperCore::StopReason;
using TestSupport::TempDirectory;

namespace {

// What one run delivered. The statistics are a list rather than a single value, so a test can tell
// a run that reported none from one that reported them once or twice.
struct Collected {
  std::string content;
  std::vector<MLXHelperCore::PromptProgress> progress;
  std::vector<GenerationStats> finished;
  std::exception_ptr error;
};

// Reads a run to its end and sorts its events by kind. Reasoning events are not kept, so a test
// that needs them must read the stream itself.
Collected collect(MLXHelperCore::GenerationHandle& handle) {
  Collected c;
  try {
    // An empty optional from next marks the end of the stream.
    while (auto event = handle.events().next()) {
      if (auto* content = std::get_if<GenerationEvent::Content>(&event->payload))
        c.content += content->text;
      else if (auto* p = std::get_if<MLXHelperCore::PromptProgress>(&event->payload))
        c.progress.push_back(*p);
      else if (auto* s = std::get_if<GenerationStats>(&event->payload))
        c.finished.push_back(*s);
    }
  } catch (...) {
    // The failure is kept instead of thrown on, so finish below is still reached and the test can
    // assert on the error.
    c.error = std::current_exception();
  }
  handle.finish();
  return c;
}

// The tests of this suite share one loaded model, so each run starts on a backend that earlier
// runs have used. Nothing a test does may leave the backend unfit for the next one.
class TinyLlamaGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LMText::registerTrampolineModelFactory();
    dir = new TempDirectory();
    tinymodel::TinyModelOptions options;
    // A fixed seed gives the same random weights each time, and with them the same greedy answers.
    options.seed = 7;
    options.tieWordEmbeddings = false;
    options.successorHead = 64;
    tinymodel::writeFolder(dir->path() / "tiny-llama", options);
    MLXHelperCore::ModelLoadRequest request;
    request.modelDirectory = dir->path() / "tiny-llama";
    // Leaves room for the longest request below, which asks for 400 tokens after a two-word
    // prompt.
    request.contextLength = 512;
    request.modelID = "tiny-llama";
    backend = new std::shared_ptr<MLXBackend>(
        run(MLXBackend::load(request, ModelFamilies::installed(), [](std::string_view) {})));
  }
  static void TearDownTestSuite() {
    // The backend goes before the folder, as its weights may still be mapped from the files there.
    // Both pointers start as null, so deleting them is harmless when set-up did not get that far.
    delete backend;
    delete dir;
  }

  // Builds a greedy request, since temperature 0 makes answers comparable between runs, and has
  // the backend turn it into prompt tokens and limits. Tests may change the returned value before
  // they pass it to generate.
  static MLXPrepared completion(const std::string& prompt, std::int64_t maxTokens, std::vector<std::string> stop = {}) {
    MLXHelperCore::CompletionRequest request;
    request.prompt = prompt;
    request.temperature = 0;
    request.maxTokens = maxTokens;
    // Without stop strings the field stays unset instead of holding an empty list.
    if (!stop.empty()) request.stop = std::move(stop);
    return run((*backend)->prepareCompletion(request));
  }

  static Collected generate(const MLXPrepared& prepared) {
    // The run gets a shared copy of its own, so the caller can go on changing or reusing its
    // prepared value.
    auto handle = (*backend)->generate(std::make_shared<const MLXPrepared>(prepared));
    return collect(handle);
  }

  // The runtime's own greedy generation over the same prompt.
  static LMCommon::GenerateResult engineGreedy(const MLXPrepared& prepared) {
    // The prompt tokens and the limit come from the prepared request, so both paths start from the
    // same input. This one calls the runtime inside the backend's container and goes around the
    // backend's own generate.
    LMCommon::GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = prepared.maxTokens;
    const std::vector<std::int32_t> ids(prepared.promptTokens.begin(), prepared.promptTokens.end());
    const LMCommon::LMInput input{arrays::Array(ids)};
    // Capturing by reference is fine here because run returns the finished result, so the locals
    // outlive the work. The token callback always asks for more, leaving the end to the runtime.
    return run((*backend)->container()->perform([&](LMCommon::ModelContext& context) {
      return LMCommon::generate(input, parameters, context,
                                [](const std::vector<std::int64_t>&) { return LMCommon::GenerateDisposition::more; });
    }));
  }

  static inline TempDirectory* dir = nullptr;
  static inline std::shared_ptr<MLXBackend>* backend = nullptr;
};

}  // namespace

TEST_F(TinyLlamaGeneration, GreedyAnswersEqualTheRuntimesGreedyTokensAndTheLimitIsLength) {
  for (const char* prompt : {"hello world", "The quick brown fox"}) {
    SCOPED_TRACE(prompt);
    const auto prepared = completion(prompt, 12);
    const auto expected = engineGreedy(prepared);
    // If the model ended by itself before 12 tokens, the stop reason checked below could not be
    // the length limit.
    ASSERT_EQ(expected.tokenIds.size(), 12u) << "the tiny model ended early; pick another prompt";
    const auto got = generate(prepared);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.content, expected.output);
    ASSERT_EQ(got.finished.size(), 1u);
    const auto& stats = got.finished.front();
    EXPECT_EQ(stats.stopReason, StopReason::length);
    EXPECT_EQ(stats.completionTokens, 12);
    EXPECT_EQ(stats.promptTokens, static_cast<std::int64_t>(prepared.promptTokens.size()));
    EXPECT_EQ(stats.cachedPromptTokens, 0);
    // Progress was not asked for, so no report may appear among the events.
    EXPECT_TRUE(got.progress.empty());
  }
}

TEST_F(TinyLlamaGeneration, AStopStringCutsTheAnswerAndEndsTheRunWithStop) {
  const auto whole = generate(completion("hello world", 24)).content;
  // With at least 8 bytes, the two taken from the middle have four or more before them: for a size
  // of 8 they are bytes 4 and 5.
  ASSERT_GE(whole.size(), 8u);
  // A stop string taken from the middle of the greedy answer.
  const std::string stop = whole.substr(whole.size() / 2, 2);
  const auto cut = generate(completion("hello world", 24, {stop}));
  ASSERT_FALSE(cut.error);
  // The cut is expected at the first occurrence, which may lie before the middle. If the answer
  // were "abababab", the stop would be "ab" and the expected content empty.
  EXPECT_EQ(cut.content, whole.substr(0, whole.find(stop)));
  ASSERT_EQ(cut.finished.size(), 1u);
  EXPECT_EQ(cut.finished.front().stopReason, StopReason::stop);
  EXPECT_GT(cut.finished.front().completionTokens, 0);
  // Fewer than 24 tokens shows that the stop ended the generation itself and did not merely trim
  // the text.
  EXPECT_LT(cut.finished.front().completionTokens, 24);
}

TEST_F(TinyLlamaGeneration, ProgressIsReportedWhenTheRequestAsksForIt) {
  auto prepared = completion("The quick brown fox jumps over the lazy dog", 2);
  prepared.reportsProgress = true;
  const auto got = generate(prepared);
  ASSERT_FALSE(got.error);
  const auto n = static_cast<std::int64_t>(prepared.promptTokens.size());
  // Two reports at least, so that the first, with nothing processed, and the last, with the whole
  // prompt processed, are different ones.
  ASSERT_GE(got.progress.size(), 2u);
  EXPECT_EQ(got.progress.front().total, n);
  EXPECT_EQ(got.progress.front().cache, 0);
  EXPECT_EQ(got.progress.front().processed, 0);
  EXPECT_EQ(got.progress.back().processed, n);
  for (const auto& p : got.progress) EXPECT_EQ(p.total, n);
  ASSERT_EQ(got.finished.size(), 1u);
}

TEST_F(TinyLlamaGeneration, AStoppedOrDroppedRunEndsWithoutStatisticsAndTheNextRunIsWhole) {
  // Taken before the interrupted runs, to compare with the same request after them.
  const auto reference = generate(completion("hello world", 8));

  // Stopped before the first chunk.
  {
    auto handle = (*backend)->generate(std::make_shared<const MLXPrepared>(completion("hello world", 400)));
    // collect calls finish again on this handle, so finish has to bear a second call.
    handle.finish();
    const auto got = collect(handle);
    EXPECT_TRUE(got.finished.empty());
  }
  // The reader goes away after the first piece of text; the gate then
  // waits for the run's end before the next request.
  {
    auto handle = (*backend)->generate(std::make_shared<const MLXPrepared>(completion("hello world", 400)));
    {
      // Moving the stream out of the handle ties it to this inner block. It is destroyed at the
      // closing brace, before finish is called, as when a reader disappears in the middle of a
      // run.
      auto events = std::move(handle.events());
      std::optional<GenerationEvent> first;
      // Skips events until the first piece of content. An empty result means the run ended without
      // any, which the assertion after the loop catches.
      while ((first = events.next()) && first->kind() != GenerationEvent::Kind::content) {}
      ASSERT_TRUE(first);
    }
    handle.finish();
  }
  // The same text and the full 8 tokens show that nothing of the interrupted runs leaks into this
  // one.
  const auto again = generate(completion("hello world", 8));
  EXPECT_EQ(again.content, reference.content);
  ASSERT_EQ(again.finished.size(), 1u);
  EXPECT_EQ(again.finished.front().completionTokens, 8);
}

TEST(TinyQwen3Generation, ReasoningIsSplitOnlyWhenTheRequestAsksAndTheModelHasTheConvention) {
  LMText::registerTrampolineModelFactory();
  TempDirectory dir;
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen3;
  options.seed = 3;
  tinymodel::writeFolder(dir.path() / "tiny-qwen3", options);
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = dir.path() / "tiny-qwen3";
  request.contextLength = 512;
  request.modelID = "tiny-qwen3";
  auto backend = run(MLXBackend::load(request, ModelFamilies::installed(), [](std::string_view) {}));
  // Without a reasoning convention the primed run below would have nothing to split by.
  ASSERT_TRUE(backend->reasoningConfig());

  MLXHelperCore::CompletionRequest completion;
  completion.prompt = "hello world";
  completion.temperature = 0;
  completion.maxTokens = 10;
  const auto prepared = run(backend->prepareCompletion(completion));

  // Runs one prepared request and returns the answer text first and the reasoning text second,
  // each joined over its events.
  auto texts = [&](const MLXPrepared& p) {
    auto handle = backend->generate(std::make_shared<const MLXPrepared>(p));
    std::pair<std::string, std::string> contentAndReasoning;
    while (auto event = handle.events().next()) {
      if (auto* c = std::get_if<GenerationEvent::Content>(&event->payload)) contentAndReasoning.first += c->text;
      if (auto* r = std::get_if<GenerationEvent::Reasoning>(&event->payload)) contentAndReasoning.second += r->text;
    }
    handle.finish();
    return contentAndReasoning;
  };
  const auto plain = texts(prepared);
  ASSERT_FALSE(plain.first.empty());
  EXPECT_EQ(plain.second, "");
  // An end tag in the text would close the block in the primed run and send the rest to the
  // answer, so the comparison below needs text without one.
  ASSERT_EQ(plain.first.find("</think>"), std::string::npos);

  // A prompt that opened the block: the same tokens arrive as reasoning.
  auto primed = prepared;
  // The flags are set by hand on a copy. The prompt tokens and temperature 0 stay the same, so
  // only the sorting of the text may differ.
  primed.splitsReasoning = true;
  primed.primedInsideReasoning = true;
  const auto split = texts(primed);
  EXPECT_EQ(split.first, "");
  EXPECT_EQ(split.second, plain.first);
}
