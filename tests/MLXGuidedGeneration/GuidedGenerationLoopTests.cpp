// The guided generation loop on a tiny random-weight Llama folder loaded by
// the text-model factory, under JSON-schema constraints compiled by the
// grammar engine: complete runs, budgets, the callback's stop, the closing
// windows, fast-forwarded tokens, cancellation and per-task sinks.
#include <MLXGuidedGeneration/GuidedGenerationDiagnosticSink.hpp>
#include <MLXGuidedGeneration/GuidedGenerationLoop.hpp>
#include <MLXGuidedGeneration/TokenBiases.hpp>
#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

#include "DenseModelTestSupport.hpp"

#include <tinymodel/TinyTokenizer.hpp>

#include <LMCommon/runtime/RuntimeLog.hpp>

#include <conc/TaskHandle.hpp>
#include <jsontext/Parse.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <regex>

using namespace MLXGuidedGeneration;
using LMTextTesting::TextModelFactory;
using LMTextTesting::TinyModelFolder;

namespace {

// The loop's log lines while the object lives.
class LoopLog {
 public:
  // The sink captures this, so the object has to stay alive for as long as the sink is installed.
  LoopLog() {
    previous_ = LMCommon::setRuntimeLogSink([this](const LMCommon::LogRecord& record) {
      // The sink is set for the whole runtime. Records of other categories would upset the tests
      // that count lines exactly.
      if (record.category != "GuidedGenerationLoop") return;
      // Records can arrive on an executor thread while the test's thread reads the lines.
      std::lock_guard guard(lock_);
      lines_.push_back(record.message);
    });
  }
  // Puts back the sink found on construction before the lock and the lines are destroyed, so no
  // record can reach a dead object. Two of these must end in reverse order of their creation,
  // which scopes ensure.
  ~LoopLog() { LMCommon::setRuntimeLogSink(previous_); }
  // Returns a copy, so that the caller can go through the lines without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  LMCommon::LogSink previous_;
};

struct LoopSettings {
  // Counted in tokens, sampled and fast-forwarded ones alike.
  std::int64_t budget = 48;
  std::int64_t closingWindow = 0;
  std::int64_t forcedClosingWindow = 0;
  bool closingBias = false;
  bool whitespaceBias = false;
  bool diagnostics = false;
  bool fastForward = false;
  // In place of the whitespace bias made from the tokenizer: this bias over
  // these ids (the tracker turns it on after three of them in a row).
  std::optional<std::pair<arrays::Array, std::set<std::int32_t>>> runBias;
  // In place of the closing bias made from the tokenizer.
  std::optional<arrays::Array> closingOverride;
  GuidedGenerationCacheSettings cache;
  // Called with each piece after it was recorded; false stops the run.
  std::function<bool(const std::string&, const conc::CancellationToken&)> onText;
};

// Written from the loop's task through a reference, so it must outlive that task. The pieces and
// the sink keep what was gathered before an error, which lets tests look at runs that were cut
// short.
struct LoopOutcome {
  std::vector<std::string> pieces;
  // Null when the run ended without an exception.
  std::exception_ptr error;
  std::shared_ptr<GuidedGenerationDiagnosticSink> sink = std::make_shared<GuidedGenerationDiagnosticSink>();

  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  // An exception_ptr can be inspected only by rethrowing it. The answer is false when there is no
  // error, when the kind differs and when the exception is of another type.
  bool failedWith(GuidedGenerationError::Kind kind) const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const GuidedGenerationError& e) {
      return e.kind() == kind;
    } catch (...) {}
    return false;
  }
};

class TinyGuidedModel {
 public:
  // Members are built in the order of their declaration: factory_ and folder_ have to stay
  // declared before context_, whose loading uses both.
  TinyGuidedModel() : folder_(tinymodel::TinyModelOptions{}), context_(factory_.load(folder_.path())) {
    const auto vocab = TokenizerVocabExtractor::extract(*context_.tokenizer);
    // This one id is the grammar's stop token and also the token the closing bias is made for, so
    // the two cannot disagree.
    eos_ = static_cast<std::int32_t>(context_.tokenizer->eosTokenId().value_or(
        tinymodel::TinyTokenizer::idOf(tinymodel::TinyTokenizer::endOfTextToken)));
    grammarTokenizer_ = std::make_shared<const GrammarTokenizer>(vocab.vocab, vocab.vocabType, eos_);
  }

  const LMCommon::ModelContext& context() const { return context_; }
  std::int32_t eos() const { return eos_; }
  std::string textOf(std::int32_t id) const { return context_.tokenizer->convertIdToToken(id).value_or(""); }

  // The coroutine holds references to all three arguments, so they have to live until it finishes.
  // boundLoop keeps the schema and the settings in its own frame for this.
  conc::Task<void> loop(const std::string& schema, const LoopSettings& settings, LoopOutcome& outcome) {
    // A constraint advances with each commit, so each run gets a new one; only the vocabulary is
    // shared between runs.
    auto constraint = std::make_shared<GrammarConstraint>(grammarTokenizer_, GrammarConstraint::JSONSchema{schema},
                                                          settings.fastForward, context_.tokenizer);
    std::vector<std::int32_t> prompt;
    for (auto id : context_.tokenizer->encode("Answer in JSON:", true)) prompt.push_back(static_cast<std::int32_t>(id));
    std::optional<arrays::Array> closing, spaces;
    std::set<std::int32_t> spaceIDs;
    if (settings.closingBias) closing = ClosingTokenBias::make(*context_.tokenizer, eos_);
    if (settings.whitespaceBias) {
      auto bias = WhitespaceTokenBias::make(*context_.tokenizer);
      spaces = bias.bias;
      spaceIDs = bias.whitespaceTokenIDs;
    }
    // The overrides come after the biases made from the tokenizer, so they win when a test sets
    // both.
    if (settings.runBias) std::tie(spaces, spaceIDs) = *settings.runBias;
    if (settings.closingOverride) closing = settings.closingOverride;
    // Fetched here because the callback below is a plain function and cannot await. It passes the
    // token on, so that a test can cancel the run from within.
    const conc::CancellationToken task = co_await conc::currentToken();
    // Every argument is a named value moved in: g++ 12 destroys some
    // temporaries of a co_await expression twice.
    GuidedGenerationLoop::TextCallback onText = [&outcome, &settings, task](const std::string& piece) {
      outcome.pieces.push_back(piece);
      // Without a callback of its own, a test lets the loop go on until the grammar or the budget
      // ends it.
      return settings.onText ? settings.onText(piece, task) : true;
    };
    LMCommon::LMInput input{arrays::Array(prompt)};
    auto run = GuidedGenerationLoop::run(
        std::move(input), context_, constraint, settings.budget, constraint->vocabSize(),
        GuidedGenerationCacheSettings{}, settings.closingWindow, settings.forcedClosingWindow, std::move(closing),
        std::move(spaces), std::move(spaceIDs), settings.diagnostics, std::nullopt, std::move(onText));
    co_await std::move(run);
  }

  // Runs the loop on its own task with the outcome's sink bound to it.
  conc::Task<void> boundLoop(std::string schema, LoopSettings settings, LoopOutcome& outcome) {
    // The schema and the settings are parameters by value, so they live in this frame while the
    // inner loop refers to them, even if the caller's objects are gone. The outcome stays the
    // caller's.
    try {
      // The binding covers just the inner task, so runs that overlap each find their own sink.
      auto bound = GuidedGenerationDiagnosticSink::current().withValue(outcome.sink, loop(schema, settings, outcome));
      co_await std::move(bound);
    } catch (...) {
      // Any exception, cancellation included, is kept here and does not leave the task. get() then
      // returns normally and a test can check the error next to the pieces and the sink.
      outcome.error = std::current_exception();
    }
  }

  LoopOutcome run(const std::string& schema, const LoopSettings& settings) {
    LoopOutcome outcome;
    // Blocks until the task is done, so nothing refers to the local outcome any more when it is
    // returned.
    conc::spawn(conc::globalExecutor(), boundLoop(schema, settings, outcome)).get();
    return outcome;
  }

 private:
  TextModelFactory factory_;
  TinyModelFolder folder_;
  LMCommon::ModelContext context_;
  std::int32_t eos_ = 0;
  std::shared_ptr<const GrammarTokenizer> grammarTokenizer_;
};

// Built on first use and then shared, so the folder is loaded once for the tests that run one loop
// at a time. The test with two loops at once builds its own models.
TinyGuidedModel& tinyGuidedModel() {
  static TinyGuidedModel model;
  return model;
}

// The closing quote is not allowed before 400 characters, and the tests count on their budgets of
// at most 52 tokens running out first.
const std::string longString = R"({"type":"string","minLength":400})";

// The token's whole text must equal a closing string; containing one is not enough.
bool isClosingText(const std::string& text) {
  const auto& closing = closingStrings();
  return std::find(closing.begin(), closing.end(), text) != closing.end();
}

}  // namespace

TEST(GuidedGenerationLoop, ACompleteRunDeliversJSONThatMatchesTheSchema) {
  // Both properties are required and no others are allowed, hence the size of 2 checked below.
  // Their values come from small fixed sets, which keeps a complete answer short enough for the
  // default budget of 48.
  const std::string schema =
      R"({"type":"object","properties":{"ok":{"type":"boolean"},"tag":{"enum":["red","green"]}},
          "required":["ok","tag"],"additionalProperties":false})";
  LoopLog log;
  LoopSettings settings;
  // Where the grammar allows whitespace between the parts, random weights could spend the budget
  // on it; the bias works against such runs.
  settings.whitespaceBias = true;
  settings.diagnostics = true;
  const LoopOutcome outcome = tinyGuidedModel().run(schema, settings);
  ASSERT_FALSE(outcome.error);
  const auto parsed = jsontext::tryParse(outcome.text());
  // Has to stop the test on failure, because parsed is dereferenced next.
  ASSERT_TRUE(parsed) << outcome.text();
  ASSERT_TRUE(parsed->is_object());
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)["ok"].is_boolean());
  EXPECT_TRUE((*parsed)["tag"] == "red" || (*parsed)["tag"] == "green") << outcome.text();

  EXPECT_TRUE(outcome.sink->grammarTerminated());
  // A generated token is either sampled or fast-forwarded, so the two lists add up to the count.
  EXPECT_EQ(outcome.sink->generatedTokenCount(), static_cast<std::int64_t>(outcome.sink->sampledTokenIDs().size() +
                                                                           outcome.sink->fastForwardTokenIDs().size()));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // regex_match has to cover the whole line. The hash is printed as 16 upper-case hex digits,
  // padded to full width.
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\[Diag\] token=0 isStop=F maskHash=0x[0-9A-F]{16})")))
      << lines.front();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[GuidedGen] Stop reason: ", 0) == 0; }));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // elapsed time differs from run to run and is left out.
  EXPECT_EQ(lines.back().rfind(
                "[GuidedGen] done tokens=" + std::to_string(outcome.sink->generatedTokenCount()) + " elapsed=", 0),
            0u)
      << lines.back();
}

TEST(GuidedGenerationLoop, ARunOnCachesThatTurnEightBitMidwayStillCompletes) {
  const std::string schema =
      R"({"type":"object","properties":{"ok":{"type":"boolean"},"tag":{"enum":["red","green"]}},
          "required":["ok","tag"],"additionalProperties":false})";
  LoopSettings settings;
  settings.whitespaceBias = true;
  settings.cache.kvBits = 8;
  settings.cache.quantizedKVStart = 12;
  const LoopOutcome outcome = tinyGuidedModel().run(schema, settings);
  if (outcome.error) std::rethrow_exception(outcome.error);
  const auto parsed = jsontext::tryParse(outcome.text());
  ASSERT_TRUE(parsed && parsed->is_object()) << outcome.text();
  EXPECT_TRUE((*parsed)["ok"].is_boolean());
}

TEST(GuidedGenerationLoop, ARunCutByItsBudgetThrowsAfterTheDoneLineAndKeepsItsText) {
  LoopLog log;
  LoopSettings settings;
  // Just past the 50th token, so exactly one progress line comes before the done line.
  settings.budget = 52;
  const LoopOutcome outcome = tinyGuidedModel().run(longString, settings);
  EXPECT_TRUE(outcome.failedWith(GuidedGenerationError::Kind::incompleteOutput));
  EXPECT_FALSE(outcome.pieces.empty());
  EXPECT_EQ(outcome.text().front(), '"');
  EXPECT_FALSE(outcome.sink->grammarTerminated());
  EXPECT_EQ(outcome.sink->generatedTokenCount(), 52);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Every 50th token: the count, the time and the text so far.
  EXPECT_EQ(lines[0].rfind("[GuidedGen] token=50 elapsed=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("ms text=\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[GuidedGen] done tokens=52 elapsed=", 0), 0u) << lines[1];
}

TEST(GuidedGenerationLoop, ACallbackThatSaysStopEndsTheRunWithoutAnError) {
  LoopSettings settings;
  // Refuses the first piece, which was already recorded, so one piece remains. Unlike a spent
  // budget, this stop is no error, although the JSON is incomplete.
  settings.onText = [](const std::string&, const conc::CancellationToken&) { return false; };
  const LoopOutcome outcome = tinyGuidedModel().run(longString, settings);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.pieces.size(), 1u);
  EXPECT_FALSE(outcome.sink->grammarTerminated());
}

TEST(GuidedGenerationLoop, ABudgetOfZeroPrefillsGeneratesNothingAndThrows) {
  LoopLog log;
  LoopSettings settings;
  settings.budget = 0;
  // Diagnostics write a line per token. With no token generated, the done line has to be the only
  // one.
  settings.diagnostics = true;
  const LoopOutcome outcome = tinyGuidedModel().run(longString, settings);
  EXPECT_TRUE(outcome.failedWith(GuidedGenerationError::Kind::incompleteOutput));
  EXPECT_TRUE(outcome.pieces.empty());
  EXPECT_TRUE(outcome.sink->sampledTokenIDs().empty());
  EXPECT_EQ(outcome.sink->generatedTokenCount(), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[GuidedGen] done tokens=0 elapsed=", 0), 0u) << lines[0];
}

TEST(GuidedGenerationLoop, TheForcedClosingWindowPushesDownEverythingTheClosingBiasDoesNotFavour) {
  auto& model = tinyGuidedModel();
  // Inside a string anything may come: without the window the random model
  // writes other tokens, within it only closing texts.
  LoopSettings open;
  open.budget = 10;
  open.closingBias = true;
  const LoopOutcome free = model.run(longString, open);
  // One token outside the closing texts is enough. It shows that the closing bias, which both runs
  // have, does not bring about the second run's result by itself.
  EXPECT_TRUE(std::any_of(free.sink->sampledTokenIDs().begin(), free.sink->sampledTokenIDs().end(),
                          [&](std::int32_t id) { return !isClosingText(model.textOf(id)); }));
  LoopSettings forced = open;
  // As large as the budget, so the forced phase holds from the first token on.
  forced.forcedClosingWindow = 10;
  const LoopOutcome closed = model.run(longString, forced);
  // The loop below would pass without checking anything if no token had been sampled.
  ASSERT_FALSE(closed.sink->sampledTokenIDs().empty());
  for (std::int32_t id : closed.sink->sampledTokenIDs()) EXPECT_TRUE(isClosingText(model.textOf(id))) << id;

  // An integer may end after every digit but a leading zero: in the
  // closing phase the end of sequence (+200) wins over the digits (+100); in
  // the forced phase it is pushed down like every stop id, even when a bias
  // of +5000 for it comes on after three digits in a row. (The forced run's
  // closing bias leaves out "0", so that the number does not start with it.)
  const std::string integer = R"({"type":"integer"})";
  LoopSettings closing;
  closing.budget = 8;
  closing.closingBias = true;
  // Covers the whole budget of 8, so the end of sequence is favoured as soon as the first digit
  // makes it legal.
  closing.closingWindow = 8;
  const LoopOutcome ended = model.run(integer, closing);
  EXPECT_FALSE(ended.error);
  // Fewer than 8 tokens means that the number ended by itself and was not cut by the budget.
  EXPECT_LT(ended.sink->generatedTokenCount(), 8);

  std::set<std::int32_t> digitIDs;
  // The width is taken from a bias made for this model, so the arrays built below match it in
  // size. textOf gives an empty text for an id the tokenizer does not know, so the loops can cover
  // the full width.
  const std::int64_t width = ClosingTokenBias::make(*model.context().tokenizer, model.eos()).size();
  std::vector<float> towardsTheEnd(static_cast<std::size_t>(width), 0.0f);
  towardsTheEnd[static_cast<std::size_t>(model.eos())] = 5000.0f;
  for (std::int32_t id = 0; id < width; ++id) {
    const std::string text = model.textOf(id);
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') digitIDs.insert(id);
  }
  std::vector<float> closingValues = ClosingTokenBias::make(*model.context().tokenizer, model.eos()).toVector<float>();
  // JSON allows no further digit after a leading 0. Only the end would be left, and the run would
  // finish where the test needs it to run out of budget.
  for (std::int32_t id = 0; id < width; ++id)
    if (model.textOf(id) == "0") closingValues[static_cast<std::size_t>(id)] = 0.0f;
  // The settings still hold the closing window of 8 from the run above, so both windows cover
  // every token. The result shows that the forced phase decides.
  closing.forcedClosingWindow = 8;
  closing.closingOverride = arrays::Array(closingValues, {width});
  // The digits are the ids that count as a run here, so three of them in a row switch on the pull
  // towards the end of sequence.
  closing.runBias = std::make_pair(arrays::Array(towardsTheEnd, {width}), digitIDs);
  const LoopOutcome digits = model.run(integer, closing);
  ASSERT_FALSE(digits.sink->sampledTokenIDs().empty());
  ASSERT_NE(model.textOf(digits.sink->sampledTokenIDs().front()), "0");
  for (std::int32_t id : digits.sink->sampledTokenIDs()) EXPECT_EQ(digitIDs.count(id), 1u) << model.textOf(id);
  EXPECT_TRUE(digits.failedWith(GuidedGenerationError::Kind::incompleteOutput)) << digits.text();
  // All eight tokens are digits and the end was never sampled, so the budget is used up exactly.
  EXPECT_EQ(digits.sink->generatedTokenCount(), 8);
}

TEST(GuidedGenerationLoop, FastForwardedTokensCountAgainstTheBudgetAndAreRecorded) {
  // With a single allowed value, the text after the opening quote is fully determined, which gives
  // the loop long stretches to fast-forward.
  const std::string fixed = R"({"enum":["alphabet soup is warm today"]})";
  LoopSettings settings;
  settings.fastForward = true;
  const LoopOutcome whole = tinyGuidedModel().run(fixed, settings);
  ASSERT_FALSE(whole.error);
  // The text is joined from the callback's pieces, so fast-forwarded tokens have to reach the
  // callback as well as sampled ones.
  EXPECT_EQ(whole.text(), "\"alphabet soup is warm today\"");
  EXPECT_FALSE(whole.sink->fastForwardTokenIDs().empty());
  EXPECT_EQ(whole.sink->generatedTokenCount(),
            static_cast<std::int64_t>(whole.sink->sampledTokenIDs().size() + whole.sink->fastForwardTokenIDs().size()));

  // Fewer tokens than the sentence needs, so the cut falls among the forced ones. Sampled and
  // fast-forwarded tokens together make exactly 3; a forced stretch may not overshoot the budget.
  settings.budget = 3;
  const LoopOutcome cut = tinyGuidedModel().run(fixed, settings);
  EXPECT_TRUE(cut.failedWith(GuidedGenerationError::Kind::incompleteOutput));
  EXPECT_EQ(cut.sink->generatedTokenCount(), 3);
  EXPECT_EQ(cut.sink->sampledTokenIDs().size() + cut.sink->fastForwardTokenIDs().size(), 3u);
  EXPECT_FALSE(cut.sink->fastForwardTokenIDs().empty());
}

TEST(GuidedGenerationLoop, CancellationBetweenStepsEndsTheRunWithTheCancellationError) {
  LoopSettings settings;
  settings.onText = [](const std::string&, const conc::CancellationToken& task) {
    // Cancels during the first piece but still asks to go on, so the end can come only from the
    // cancellation. The loop notices it before another piece is delivered, which leaves one.
    task.cancel();
    return true;
  };
  const LoopOutcome outcome = tinyGuidedModel().run(longString, settings);
  // Has to stop the test on failure, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), conc::CancellationError);
  EXPECT_EQ(outcome.pieces.size(), 1u);
}

TEST(GuidedGenerationLoop, RunsOnTwoTasksWriteToTheirOwnSinks) {
  // Each task gets its own model and outcome, and the different budgets make a mix-up visible:
  // tokens written to the wrong sink would change the counts of 3 and 5.
  TinyGuidedModel first, second;
  LoopOutcome a, b;
  LoopSettings three, five;
  three.budget = 3;
  five.budget = 5;
  // Both tasks are started before either is waited for, so that they can overlap.
  auto runA = conc::spawn(conc::globalExecutor(), first.boundLoop(longString, three, a));
  auto runB = conc::spawn(conc::globalExecutor(), second.boundLoop(longString, five, b));
  runA.get();
  runB.get();
  EXPECT_EQ(a.sink->generatedTokenCount(), 3);
  EXPECT_EQ(a.sink->sampledTokenIDs().size(), 3u);
  EXPECT_EQ(b.sink->generatedTokenCount(), 5);
  EXPECT_EQ(b.sink->sampledTokenIDs().size(), 5u);
}
