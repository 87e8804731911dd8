/*
 * Checks how a token speed is measured from one streamed answer, how several such measurements
 * become one result, and how results are formatted and stored. A scripted engine stands in for the
 * model: each request takes the next answer and queues that answer's clock readings, so exact
 * times can be expected without waiting. The request must therefore come before the clock is read
 * for that answer. Coroutines run through `runOn`, which blocks until they end and passes their
 * exceptions to the test. The store tests write real files in a temporary folder.
 */
#include <EngineKit/SpeedBenchmark.hpp>

#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <sys/FileUtil.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDirectory.hpp"

namespace EngineKit {
namespace {

namespace SB = SpeedBenchmark;
using SB::Measurement;

// `ChatChunk` is filled by position: answer text first, reasoning text second. The two helpers
// differ only in which of these they fill.
ChatChunk text(std::string content) { return ChatChunk{std::move(content), "", {}, {}, {}, {}, {}}; }
ChatChunk reasoning(std::string r) { return ChatChunk{"", std::move(r), {}, {}, {}, {}, {}}; }
// An empty `completion` gives a chunk that has usage but no token count, which the measurement
// must tell apart from a real count.
ChatChunk usage(std::optional<std::int64_t> completion) {
  ChatChunk c;
  c.usage = ChatUsage{7, completion, {}};
  return c;
}
ChatChunk timings(std::optional<std::int64_t> predictedN, std::optional<double> predictedMs,
                  std::optional<std::int64_t> promptN = {}, std::optional<double> promptPerSecond = {}) {
  ChatChunk c;
  c.timings = EngineTimings{};
  c.timings->predictedN = predictedN;
  c.timings->predictedMs = predictedMs;
  c.timings->promptN = promptN;
  c.timings->promptPerSecond = promptPerSecond;
  return c;
}
// Has neither text nor reasoning, so the measurement must not take it for the arrival of a first
// token.
ChatChunk toolCall() {
  ChatChunk c;
  c.toolCalls.push_back(ChatToolCallDelta{});
  return c;
}

// One scripted answer: its chunks, the clock readings the measurement will
// take (the start, then one per text chunk) and an optional failure.
struct Answer {
  std::vector<ChatChunk> chunks;
  // Reasoning chunks count as text here and need a reading too. Usage, timing and tool call chunks
  // take none.
  std::vector<double> times;
  std::exception_ptr error = nullptr;
};

// Puts every chunk into the stream before anyone reads it, then closes it. A set `error` therefore
// reaches the reader after the last chunk, while a null one is a normal end.
conc::AsyncStream<ChatChunk> streamOf(const Answer& a) {
  auto [stream, out] = conc::AsyncStream<ChatChunk>::make();
  for (const auto& c : a.chunks) out.yield(c);
  out.finish(a.error);
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(stream);
}

// Serves scripted answers in order, records the requests and feeds the
// clock from each answer's readings.
struct ScriptedSpeedEngine {
  std::deque<Answer> answers;
  std::vector<ChatRequest> requests;
  std::deque<double> clockReadings;

  SB::StreamFunction streamFunction() {
    // The closure holds `this`, so the engine object must outlive the benchmark that calls it. The
    // same goes for `clock()`.
    return [this](ChatRequest r) {
      requests.push_back(std::move(r));
      // One request more than scripted raises `logic_error`, so an unexpected extra run can't pass
      // unnoticed.
      if (answers.empty()) throw std::logic_error("no answer scripted");
      Answer a = std::move(answers.front());
      answers.pop_front();
      // Appended behind whatever is still queued: a reading that one answer leaves unused would
      // shift the times of the next.
      clockReadings.insert(clockReadings.end(), a.times.begin(), a.times.end());
      return streamOf(a);
    };
  }
  SB::Clock clock() {
    return [this] {
      if (clockReadings.empty()) return 100.0;
      double t = clockReadings.front();
      clockReadings.pop_front();
      return t;
    };
  }
};

// An answer that the engine timed at `tokens` in `ms`.
Answer timed(std::int64_t tokens, double ms, double firstAt = 0.5) {
  // The start reading is 0, so `firstAt` is also the expected time to the first token. The token
  // count and duration come from the timings chunk.
  return Answer{{text("x"), timings(tokens, ms)}, {0.0, firstAt}};
}

template <class T>
T runOn(conc::Task<T> task, std::optional<conc::CancellationToken> parent = std::nullopt) {
  // One worker is enough for one task. `get()` waits for the result or rethrows the task's
  // exception, so the pool is destroyed only after the task has ended.
  conc::ThreadPool pool(1);
  return conc::spawn(pool, std::move(task), parent).get();
}

std::optional<Measurement> measureAnswer(const Answer& a) {
  // Works on its own copy of the readings and has no fallback value, so an answer must list the
  // start and one reading for each text or reasoning chunk.
  std::deque<double> times(a.times.begin(), a.times.end());
  return runOn(SB::measure(streamOf(a), [times]() mutable {
    double t = times.front();
    times.pop_front();
    return t;
  }));
}

// Engine timings win when both tokens and milliseconds are above zero. Otherwise the speed comes
// from text arrival: tokens after the first, over the time from first to last text chunk. A usage
// count of 17 with text at 1.0 and 3.0 gives 17 - 1 = 16 tokens in 2.0 seconds; without a count,
// the chunks are counted instead. No text, or no time between chunks, gives no measurement.
TEST(SpeedBenchmark, MeasuresFromEngineTimingsOrFromTextArrival) {
  using M = std::optional<Measurement>;
  const struct {
    const char* name;
    Answer answer;
    // The figures are tokens, seconds, prompt speed and time to the first text. A prompt speed is
    // kept only from 16 prompt tokens up.
    M expected;
  } cases[] = {
      {"engine timings", {{text("a"), text("b"), timings(40, 2000)}, {0.0, 0.5, 0.6}}, Measurement{40, 2.0, {}, 0.5}},
      {"prompt of 15 tokens has no speed",
       {{text("a"), timings(40, 2000, 15, 300)}, {0.0, 0.25}},
       Measurement{40, 2.0, {}, 0.25}},
      {"prompt of 16 tokens",
       {{text("a"), timings(40, 2000, 16, 300)}, {0.0, 0.25}},
       Measurement{40, 2.0, 300.0, 0.25}},
      {"zero ms falls back",
       {{text("a"), text("b"), text("c"), timings(40, 0)}, {0.0, 1.0, 2.0, 3.0}},
       Measurement{2, 2.0, {}, 1.0}},
      {"zero tokens falls back",
       {{text("a"), text("b"), timings(0, 500)}, {0.0, 1.0, 2.0}},
       Measurement{1, 1.0, {}, 1.0}},
      {"usage count 17", {{text("a"), text("b"), usage(17)}, {0.0, 1.0, 3.0}}, Measurement{16, 2.0, {}, 1.0}},
      {"usage without count uses chunks",
       {{text("a"), text("b"), usage({})}, {0.0, 1.0, 3.0}},
       Measurement{1, 2.0, {}, 1.0}},
      {"reasoning is text",
       {{reasoning("a"), reasoning("b"), reasoning("c")}, {0.0, 1.0, 2.0, 3.0}},
       Measurement{2, 2.0, {}, 1.0}},
      {"one text chunk", {{text("a"), usage(30)}, {0.0, 1.0}}, std::nullopt},
      {"no time between chunks", {{text("a"), text("b")}, {0.0, 1.0, 1.0}}, std::nullopt},
      {"tool calls only", {{toolCall(), toolCall(), timings(40, 2000)}, {0.0}}, std::nullopt},
      {"empty stream", {{}, {0.0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(measureAnswer(c.answer), c.expected) << c.name;
  EXPECT_DOUBLE_EQ((Measurement{40, 2.0, {}, 0}.tokensPerSecond()), 20.0);
  // Zero seconds gives a speed of 0 instead of a division by zero.
  EXPECT_EQ((Measurement{40, 0.0, {}, 0}.tokensPerSecond()), 0.0);
}

TEST(SpeedBenchmark, MeasuringPassesTheStreamsErrorOn) {
  // One text chunk alone would give an empty measurement, so the throw shows that the stream's
  // error takes precedence over that.
  Answer a{{text("a")}, {0.0, 1.0}, std::make_exception_ptr(std::runtime_error("engine gone"))};
  EXPECT_THROW(measureAnswer(a), std::runtime_error);
}

// The input needs no order. An even count averages the middle two: 10, 40, 20, 30 gives (20 + 30)
// / 2 = 25.
TEST(SpeedBenchmark, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(SB::median({}), std::nullopt);
  EXPECT_EQ(SB::median({30, 10, 20}), 20.0);
  EXPECT_EQ(SB::median({10, 40, 20, 30}), 25.0);
  EXPECT_EQ(SB::median({7}), 7.0);
}

LoadedModel model() {
  LoadedModel m;
  m.request.modelID = OrvaneCore::OrvaneModelID(std::string("file:/models/a.gguf"));
  m.request.contextLength = 8192;
  m.engine.displayName = "llama.cpp";
  m.engine.version = "b100";
  return m;
}

// Second 0 is 2023-11-14T22:13:20Z, which the stored date text further down relies on.
OrvaneCore::Date when(int seconds) { return OrvaneCore::Date(std::chrono::seconds(1'700'000'000 + seconds)); }

struct ProgressLog {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // Runs inside the benchmark's own progress call, so a test can act at an exact point of the run.
  std::function<void(std::int64_t)> onProgress;
  SB::Progress callback() {
    // The body is a coroutine that reaches `this` through its closure, so the closure must live
    // until the returned task has finished.
    return [this](std::int64_t done, std::int64_t total) -> conc::Task<void> {
      calls.emplace_back(done, total);
      if (onProgress) onProgress(done);
      co_return;
    };
  }
};

// Four runs are asked for and three accepted, as 15 tokens are below the minimum of 16. The speeds
// 30, 20 and 40 have the median 30; with the rejected run's 150 it would be 35. First token times
// 0.2, 0.4 and 0.3 give 0.3, and the tokens add up to 60 + 40 + 80 = 180.
TEST(SpeedBenchmark, RunCombinesTheAcceptedRunsByMedian) {
  ScriptedSpeedEngine engine;
  // Warm-up, then 30, 10 (too few tokens), 20 and 40 tokens per second.
  engine.answers = {timed(3, 100), timed(60, 2000, 0.2), timed(15, 100), timed(40, 2000, 0.4), timed(80, 2000, 0.3)};
  // A second timings chunk repeats the 60 tokens in 2000 ms and adds a prompt of 20 tokens, enough
  // for a prompt speed. No other run has one, so 500 is the median.
  engine.answers[1].chunks.push_back(timings(60, 2000, 20, 500));
  ProgressLog progress;
  auto r = runOn(SB::run(model(), 4, when(0), engine.clock(), progress.callback(), engine.streamFunction()));

  EXPECT_EQ(r.modelID, "file:/models/a.gguf");
  EXPECT_EQ(r.engine, "llama.cpp");
  EXPECT_EQ(r.engineVersion, "b100");
  EXPECT_EQ(r.contextLength, 8192);
  EXPECT_DOUBLE_EQ(r.tokensPerSecond, 30.0);
  EXPECT_DOUBLE_EQ(r.firstTokenSeconds, 0.3);
  EXPECT_EQ(r.promptTokensPerSecond, 500.0);
  EXPECT_EQ(r.generatedTokens, 180);
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.date, when(0));
  // The total leaves out the warm-up, while a rejected run still moves the count on. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(progress.calls, (decltype(progress.calls){{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  ASSERT_EQ(engine.requests.size(), 5u);
  for (std::size_t i = 0; i < engine.requests.size(); ++i) {
    const auto& q = engine.requests[i];
    EXPECT_EQ(q.model, "file:/models/a.gguf");
    ASSERT_EQ(q.messages.size(), 1u);
    EXPECT_EQ(q.messages[0].role, ChatRole::user);
    // The request's index opens the prompt, so no two requests of one benchmark start with the
    // same text.
    EXPECT_EQ(q.messages[0].content, "Task " + std::to_string(i) + ". " + std::string(SB::prompt));
    // The warm-up is held to 8 tokens because its speed is not used.
    EXPECT_EQ(q.maxTokens, i == 0 ? 8 : 160);
  }
}

TEST(SpeedBenchmark, RequestCarriesOnlyTheBenchmarksSettings) {
  auto q = SB::makeRequest("m", 2, 160);
  EXPECT_TRUE(q.stream);
  ASSERT_TRUE(q.streamOptions);
  // Without usage in the stream, an answer that lacks engine timings could only be measured by
  // counting chunks.
  EXPECT_TRUE(q.streamOptions->includeUsage);
  EXPECT_EQ(q.temperature, 0.0);
  EXPECT_EQ(q.maxTokens, 160);
  EXPECT_FALSE(q.topP || q.stop || q.tools || q.responseFormat || q.reasoningEffort || q.chatTemplateKwargs ||
               q.parallelToolCalls || q.grammar || q.returnProgress || q.topK || q.minP || q.presencePenalty ||
               q.repeatPenalty || q.thinkingBudgetTokens || q.reasoningBudgetMessage);
  EXPECT_FALSE(q.messages[0].toolCalls || q.messages[0].toolCallID || q.messages[0].name);
  EXPECT_EQ(SB::prompt.size(), 108u);
}

// Counts of 0 and -3 are raised to 1, which makes two requests with the warm-up. The on-device
// model is requested under a fixed name, but its result keeps the loaded model's ID, under which
// the store files it.
TEST(SpeedBenchmark, RunCountBelowOneRunsOnceAndOnDeviceModelIsNamedSo) {
  for (std::int64_t runs : {0, -3}) {
    ScriptedSpeedEngine engine;
    engine.answers = {timed(3, 100), timed(20, 1000)};
    ProgressLog progress;
    auto m = model();
    m.isAppleFoundation = true;
    auto r = runOn(SB::run(m, runs, when(0), engine.clock(), progress.callback(), engine.streamFunction()));
    EXPECT_EQ(progress.calls, (decltype(progress.calls){{0, 1}, {1, 1}}));
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.modelID, "file:/models/a.gguf");
    ASSERT_EQ(engine.requests.size(), 2u);
    for (const auto& q : engine.requests) EXPECT_EQ(q.model, "apple-foundation");
  }
}

TEST(SpeedBenchmark, RunFailures) {
  {  // No run reaches 16 tokens.
    ScriptedSpeedEngine engine;
    // The first run has 15 tokens, the second a single text chunk and so no measurement. With both
    // rejected there is nothing to take a median of.
    engine.answers = {timed(3, 100), timed(15, 100), Answer{{text("only")}, {0.0, 1.0}}};
    ProgressLog progress;
    try {
      runOn(SB::run(model(), 2, when(0), engine.clock(), progress.callback(), engine.streamFunction()));
      FAIL() << "expected tooFewTokens";
    } catch (const SpeedBenchmarkError& e) {
      EXPECT_EQ(e, SpeedBenchmarkError::tooFewTokens());
      EXPECT_EQ(e.description(), "The model wrote too little to measure its speed. Try again, or pick a chat model.");
    }
    EXPECT_EQ(progress.calls.size(), 3u);
  }
  {  // A failing warm-up stops everything with the stream's own error.
    ScriptedSpeedEngine engine;
    engine.answers = {Answer{{}, {0.0}, std::make_exception_ptr(std::runtime_error("down"))}};
    ProgressLog progress;
    EXPECT_THROW(runOn(SB::run(model(), 3, when(0), engine.clock(), progress.callback(), engine.streamFunction())),
                 std::runtime_error);
    // Only the warm-up was requested: it is not repeated and no measured run follows.
    EXPECT_EQ(engine.requests.size(), 1u);
  }
  {  // Cancelled during the first run: the benchmark stops before the second.
    ScriptedSpeedEngine engine;
    // Answers remain for the later runs, so going on after the cancel would succeed and fail the
    // test.
    engine.answers = {timed(3, 100), timed(20, 1000), timed(20, 1000), timed(20, 1000)};
    ProgressLog progress;
    conc::CancellationToken parent;
    progress.onProgress = [&](std::int64_t done) {
      // `done` reaches 1 after the warm-up and one measured run, which is why two requests are
      // expected.
      if (done == 1) parent.cancel();
    };
    EXPECT_THROW(
        runOn(SB::run(model(), 3, when(0), engine.clock(), progress.callback(), engine.streamFunction()), parent),
        conc::CancellationError);
    EXPECT_EQ(engine.requests.size(), 2u);
  }
}

// Speeds below 10 get one decimal, others none. The unrounded speed decides, so 9.96 prints as
// 10.0 but 10.0 as 10. Halves go up: 10.5 gives 11, where rounding half to even would give 10.
TEST(SpeedBenchmark, SpeedText) {
  const struct {
    double speed;
    const char* text;
  } cases[] = {{9.94, "9.9 tok/s"}, {9.96, "10.0 tok/s"}, {10.0, "10 tok/s"}, {10.4, "10 tok/s"},
               {10.5, "11 tok/s"},  {123.5, "124 tok/s"}, {0, "0.0 tok/s"}};
  for (const auto& c : cases) {
    SpeedBenchmarkResult r;
    r.tokensPerSecond = c.speed;
    EXPECT_EQ(r.speedText(), c.text) << c.speed;
  }
}

SpeedBenchmarkResult result(std::string id, int seconds) {
  return SpeedBenchmarkResult{std::move(id), "llama.cpp", "b1", 4096, 25.5, std::nullopt, 0.25, 160, 3, when(seconds)};
}

TEST(SpeedBenchmarkStore, KeepsOneResultPerModelAndDropsTheOldestPastTheLimit) {
  SpeedBenchmarkStore store;
  store.record(result("a", 5));
  auto newer = result("a", 6);
  newer.runs = 2;
  store.record(newer);
  EXPECT_EQ(store.results.size(), 1u);
  EXPECT_EQ(store.result("a"), newer);
  auto same = newer;
  // The two zeros compare equal, so their hashes must match as well. A hash over the raw bits
  // would tell them apart.
  same.promptTokensPerSecond = -0.0;
  newer.promptTokensPerSecond = 0.0;
  EXPECT_EQ(same, newer);
  EXPECT_EQ(std::hash<SpeedBenchmarkResult>{}(same), std::hash<SpeedBenchmarkResult>{}(newer));
  store.remove("a");
  // Removing an unknown ID does nothing.
  store.remove("missing");
  EXPECT_EQ(store.result("a"), std::nullopt);

  // Fills the store exactly to its limit, with `m0` the oldest. The next newer result must push
  // out `m0` alone.
  for (int i = 0; i < 500; ++i) store.record(result("m" + std::to_string(i), 100 + i));
  EXPECT_EQ(store.results.size(), 500u);
  store.record(result("late", 1000));
  EXPECT_EQ(store.results.size(), 500u);
  EXPECT_FALSE(store.result("m0"));
  EXPECT_TRUE(store.result("late"));
  store.record(result("ancient", 1));  // the newcomer is the oldest, so it goes
  EXPECT_FALSE(store.result("ancient"));
  EXPECT_TRUE(store.result("m1"));
}

struct TempFolder {
  TestSupport::TempDirectory folder;
  // Initialised from `folder`, which must therefore be declared first.
  std::filesystem::path path = folder.path();
};

TEST(SpeedBenchmarkStore, FileRoundTripAndUnreadableFilesLoadEmpty) {
  TempFolder dir;
  // Neither `Orvane` nor `nested` exists yet, so saving has to create both folders.
  auto file = dir.path / "Orvane" / "nested" / "model-speeds.json";
  SpeedBenchmarkStore store;
  auto withPrompt = result("file:/x.gguf", 0);
  withPrompt.promptTokensPerSecond = 812.5;
  store.record(withPrompt);
  store.record(result("b", 60));
  store.save(file);
  EXPECT_EQ(SpeedBenchmarkStore::load(file), store);

  // Reads the raw JSON, since a round trip alone would not show a change of format that both
  // directions share. An absent prompt speed is left out of the entry.
  auto saved = OrvaneCore::JSON::parse(*sys::readFileIfExists(file));
  const auto& b = saved["results"]["b"];
  EXPECT_EQ(b["date"], "2023-11-14T22:14:20Z");
  EXPECT_EQ(b["modelID"], "b");
  EXPECT_FALSE(b.contains("promptTokensPerSecond"));
  EXPECT_EQ(saved["results"]["file:/x.gguf"]["promptTokensPerSecond"], 812.5);

  // Fractions of a second are not written.
  auto fractional = result("f", 0);
  fractional.date += std::chrono::milliseconds(250);
  SpeedBenchmarkStore f;
  f.record(fractional);
  f.save(file);
  EXPECT_EQ(SpeedBenchmarkStore::load(file).result("f")->date, when(0));

  // Lacks the optional prompt speed and has an unknown key; loading must accept both.
  const std::string good =
      R"({"modelID":"a","engine":"e","engineVersion":"v","contextLength":1,"tokensPerSecond":2.5,)"
      R"("firstTokenSeconds":0.1,"generatedTokens":20,"runs":1,"date":"2024-05-01T12:30:00Z","extra":1})";
  auto write = [&](const std::string& bytes) { sys::writeFileAtomically(file, bytes); };
  write(R"({"results":{"a":)" + good + "}}");
  auto loaded = SpeedBenchmarkStore::load(file);
  ASSERT_TRUE(loaded.result("a"));
  EXPECT_EQ(loaded.result("a")->promptTokensPerSecond, std::nullopt);
  EXPECT_EQ(loaded.result("a")->tokensPerSecond, 2.5);

  // The last two are the good entry with one change each: `runs`, a required key, is cut out, or
  // the date gets a fraction of a second.
  const std::string broken[] = {
      "",
      "not json",
      R"({"results":{"a":)" + std::string(good).replace(good.find(R"("runs":1,)"), 9, "") + "}}",
      R"({"results":{"a":)" + std::string(good).replace(good.find(":00Z"), 4, ":00.5Z") + "}}",
  };
  for (const auto& bytes : broken) {
    write(bytes);
    EXPECT_EQ(SpeedBenchmarkStore::load(file), SpeedBenchmarkStore{}) << bytes;
  }
  EXPECT_EQ(SpeedBenchmarkStore::load(dir.path / "missing.json"), SpeedBenchmarkStore{});
}

// `plain` is a file, so no folder of that name can be made. Saving must report this by throwing,
// whatever the exception's type.
TEST(SpeedBenchmarkStore, SavingFailsWhenTheFolderCannotBeMade) {
  TempFolder dir;
  sys::writeFileAtomically(dir.path / "plain", "x");
  SpeedBenchmarkStore store;
  store.record(result("a", 0));
  EXPECT_ANY_THROW(store.save(dir.path / "plain" / "model-speeds.json"));
}

}  // namespace
}  // namespace EngineKit
