#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using LMCommonTesting::drainTokens;

namespace {

constexpr std::int64_t vocabulary = 16;

// The token a position favours: a function of every token up to and
// including it and of the position itself, so any position the cache lost or
// doubled changes the answer.
std::int64_t favoured(const std::vector<std::int64_t>& history) {
  const std::int64_t sum = std::accumulate(history.begin(), history.end(), std::int64_t{0});
  const auto position = static_cast<std::int64_t>(history.size()) - 1;
  return (sum * 7 + position * 3 + history.back()) % vocabulary;
}

// The greedy continuation computed straight from the rule above.
std::vector<std::int64_t> referenceTokens(std::vector<std::int64_t> history, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) {
    const std::int64_t next = favoured(history);
    out.push_back(next);
    history.push_back(next);
  }
  return out;
}

// A deterministic model over a fixed rule: every call appends its tokens to
// each layer cache and reads the whole history back from the first cache, so
// windows and single steps see exactly what the cache holds. A position is
// stored as one head of width 64 holding (token, 15, 0, ..., 0), which an
// affine-quantised cache keeps exactly enough to read the token back.
// Logits fall off with the distance from the favoured token (all distinct,
// so sampling has a real distribution).
class RuleModel : public LanguageModel, public KVCacheDimensionProvider {
 public:
  static constexpr std::int64_t headWidth = 64;
  enum class Prefill { windows, wholePromptLogits, failing };
  Prefill prefillMode = Prefill::windows;
  int newCacheCalls = 0;
  int modelCalls = 0;
  std::vector<std::int64_t> callLengths;

  std::vector<std::int64_t> kvHeads() const override { return {1, 1}; }

  Caches newCache(const GenerateParameters* parameters) override {
    ++newCacheCalls;
    return LanguageModel::newCache(parameters);
  }

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                        const PrefillParameters& prefill) override {
    if (prefillMode == Prefill::failing) throw std::runtime_error("the prompt does not fit");
    const Array& tokens = input.text.tokens;
    const std::int64_t total = tokens.dim(0);
    if (prefillMode == Prefill::wholePromptLogits)
      return PrepareResult::logits(callAsFunction(LMInput::Text(tokens.expandDims(0)), &cache, state));
    const std::int64_t done = prefill.forEachChunk(total, 1, 512, std::nullopt, [&](TokenRange range) {
      callAsFunction(LMInput::Text(arrays::sliceAxis(tokens, 0, range.lowerBound, range.upperBound).expandDims(0)),
                     &cache, state);
    });
    return PrepareResult::tokens(LMInput::Text(arrays::sliceAxis(tokens, 0, done, total)));
  }

  using LanguageModel::callAsFunction;
  LMOutput callAsFunction(const LMInput::Text& input, Caches* cache,
                          const std::optional<LMOutput::State>& state) override {
    ++modelCalls;
    EXPECT_EQ(input.tokens.ndim(), 2);
    const std::vector<std::int64_t> tokens = input.tokens.toVector<std::int64_t>();
    const auto length = static_cast<std::int64_t>(tokens.size());
    callLengths.push_back(length);

    std::vector<std::int64_t> history;
    if (cache && !cache->empty()) {
      std::vector<float> values(static_cast<std::size_t>(length * headWidth), 0.0f);
      for (std::int64_t i = 0; i < length; ++i) {
        values[static_cast<std::size_t>(i * headWidth)] = static_cast<float>(tokens[static_cast<std::size_t>(i)]);
        values[static_cast<std::size_t>(i * headWidth + 1)] = static_cast<float>(vocabulary - 1);
      }
      const Array keys(values, {1, 1, length, headWidth});
      Array all;
      for (auto& layer : *cache) {
        Array stored;
        if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(layer.get())) {
          auto [k, v] = quantized->updateQuantized(keys, keys);
          stored = arrays::dequantize(k.data, k.scales, k.biases.value_or(Array()),
                                      static_cast<int>(quantized->groupSize()), static_cast<int>(quantized->bits()));
        } else {
          stored = layer->update(keys, keys).first;
        }
        if (!all.valid()) all = stored;
      }
      const auto flat = all.toVector<float>();
      for (std::size_t i = 0; i < flat.size(); i += static_cast<std::size_t>(headWidth))
        history.push_back(std::lround(flat[i]));
    } else {
      history = tokens;
    }

    std::vector<float> logits;
    const auto start = static_cast<std::int64_t>(history.size()) - length;
    for (std::int64_t i = 0; i < length; ++i) {
      std::vector<std::int64_t> upTo(history.begin(), history.begin() + start + i + 1);
      const std::int64_t target = favoured(upTo);
      for (std::int64_t v = 0; v < vocabulary; ++v)
        logits.push_back(-static_cast<float>((v - target + vocabulary) % vocabulary));
    }
    LMOutput::State next = state.value_or(LMOutput::State{});
    const LMOutput::Key<int> calls("rule.calls");
    next.set(calls, std::optional<int>(next.get(calls).value_or(0) + 1));
    return LMOutput(Array(logits, {1, length, vocabulary}), next);
  }
};

// Records what the iterator shows a processor; changes nothing.
struct RecordingProcessor : ValueLogitProcessor<RecordingProcessor> {
  std::shared_ptr<std::vector<std::int64_t>> prompted = std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<std::vector<std::int64_t>> sampled = std::make_shared<std::vector<std::int64_t>>();
  void prompt(const Array& tokens) override { *prompted = tokens.toVector<std::int64_t>(); }
  Array process(const Array& logits) const override { return logits; }
  void didSample(const Array& token) override { sampled->push_back(token.item<std::int64_t>()); }
  // A copy records into lists of its own.
  std::unique_ptr<LogitProcessor> copy() const override {
    auto copy = std::make_unique<RecordingProcessor>();
    *copy->prompted = *prompted;
    *copy->sampled = *sampled;
    return copy;
  }
};

const std::vector<std::int64_t> promptIds{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};

Array promptArray() { return Array(promptIds); }

GenerateParameters greedy(std::optional<std::int64_t> maxTokens, std::optional<std::int64_t> step = std::nullopt) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  parameters.setPrefillStepSize(step);
  return parameters;
}

bool allQuantized(const LanguageModel::Caches& caches) {
  return std::all_of(caches.begin(), caches.end(),
                     [](const auto& cache) { return dynamic_cast<const QuantizedKVCache*>(cache.get()) != nullptr; });
}
bool noneQuantized(const LanguageModel::Caches& caches) {
  return std::none_of(caches.begin(), caches.end(),
                      [](const auto& cache) { return dynamic_cast<const QuantizedKVCache*>(cache.get()) != nullptr; });
}

}  // namespace

TEST(TokenIterator, WindowedPrefillGivesTheTokensOfOnePass) {
  const auto expected = referenceTokens(promptIds, 12);
  struct Case {
    RuleModel::Prefill mode;
    std::optional<std::int64_t> step;
    PrefillParameters::Chunking chunking;
  } cases[] = {
      {RuleModel::Prefill::wholePromptLogits, std::nullopt, PrefillParameters::Chunking::balanced},
      {RuleModel::Prefill::windows, 100, PrefillParameters::Chunking::balanced},  // one pass
      {RuleModel::Prefill::windows, 1, PrefillParameters::Chunking::balanced},
      {RuleModel::Prefill::windows, 3, PrefillParameters::Chunking::balanced},
      {RuleModel::Prefill::windows, 4, PrefillParameters::Chunking::remainder},
      {RuleModel::Prefill::windows, 4, PrefillParameters::Chunking::unchunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step.value_or(0) << " mode " << static_cast<int>(c.mode));
    auto model = std::make_shared<RuleModel>();
    model->prefillMode = c.mode;
    auto parameters = greedy(12, c.step);
    parameters.prefill.chunking = c.chunking;
    TokenIterator iterator(promptArray(), model, std::nullopt, parameters);
    EXPECT_EQ(drainTokens(iterator), expected);
    EXPECT_EQ(iterator.tokenCount(), 12);
    // The prompt and every returned token are in the caches, nothing more.
    for (const auto& cache : iterator.cache()) EXPECT_EQ(cache->offset(), 11 + 12);
    EXPECT_EQ(iterator.processedTokenCount(), 11 + 12);
    EXPECT_GE(iterator.promptPrefillTime(), 0.0);
  }
}

TEST(TokenIterator, TokenLimit) {
  auto model = std::make_shared<RuleModel>();
  auto processor = std::make_unique<RecordingProcessor>();
  auto sampled = processor->sampled;
  PrefillParameters prefill;
  TokenIterator none(LMInput(promptArray()), model, std::nullopt, std::nullopt, std::move(processor),
                     std::make_shared<ArgMaxSampler>(), prefill, 0);
  // The prompt ran and one token was drawn, but none is handed out.
  EXPECT_EQ(sampled->size(), 1u);
  const int callsAfterPrefill = model->modelCalls;
  EXPECT_EQ(none.next(), std::nullopt);
  EXPECT_EQ(none.next(), std::nullopt);
  EXPECT_EQ(model->modelCalls, callsAfterPrefill);
  EXPECT_EQ(none.tokenCount(), 0);

  TokenIterator three(promptArray(), std::make_shared<RuleModel>(), std::nullopt, greedy(3));
  EXPECT_EQ(drainTokens(three), referenceTokens(promptIds, 3));
  EXPECT_EQ(three.tokenCount(), 3);
  EXPECT_EQ(three.next(), std::nullopt);
  EXPECT_EQ(three.maxTokens(), 3);

  // Without a limit the iterator goes on for as long as it is asked.
  TokenIterator unbounded(promptArray(), std::make_shared<RuleModel>(), std::nullopt, greedy(std::nullopt));
  std::vector<std::int64_t> taken;
  for (int i = 0; i < 40; ++i) taken.push_back(*unbounded.next());
  EXPECT_EQ(taken, referenceTokens(promptIds, 40));
}

TEST(TokenIterator, OneTokenIsAlwaysDrawnAhead) {
  auto model = std::make_shared<RuleModel>();
  auto processor = std::make_unique<RecordingProcessor>();
  auto sampled = processor->sampled;
  auto prompted = processor->prompted;
  PrefillParameters prefill;
  prefill.stepSize = 4;
  TokenIterator iterator(LMInput(promptArray()), model, std::nullopt, std::nullopt, std::move(processor),
                         std::make_shared<ArgMaxSampler>(), prefill, std::nullopt);
  // The whole prompt is shown to the processor, though the model ran only
  // part of it during prefill.
  EXPECT_EQ(*prompted, promptIds);
  const auto expected = referenceTokens(promptIds, 6);
  for (std::int64_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(iterator.next(), expected[k - 1]);
    EXPECT_EQ(static_cast<std::int64_t>(sampled->size()), k + 1);
    EXPECT_EQ(iterator.cache().front()->offset(), 11 + k);
  }
  EXPECT_EQ(*sampled, expected);
  // After prefill every model call is a single token with a batch axis.
  EXPECT_EQ(std::vector<std::int64_t>(model->callLengths.end() - 5, model->callLengths.end()),
            std::vector<std::int64_t>(5, 1));
}

TEST(TokenIterator, ProgressAndStateAfterPrefill) {
  using Report = std::pair<std::int64_t, std::int64_t>;
  for (auto mode : {RuleModel::Prefill::windows, RuleModel::Prefill::wholePromptLogits}) {
    auto model = std::make_shared<RuleModel>();
    model->prefillMode = mode;
    std::vector<Report> progress;
    auto parameters = greedy(2, 3);
    parameters.prefill.progress = [&](std::int64_t done, std::int64_t total) { progress.push_back({done, total}); };
    TokenIterator iterator(promptArray(), model, std::nullopt, parameters);
    if (mode == RuleModel::Prefill::windows) {
      // The model's own chunks report below the total; after running the
      // remainder the iterator reports the whole prompt once.
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), Report(11, 11));
      EXPECT_EQ(std::count(progress.begin(), progress.end(), Report(11, 11)), 1);
    } else {
      // A model that consumed the whole prompt: no report from the iterator.
      EXPECT_TRUE(progress.empty());
    }
    // The state the model returned last is the iterator's.
    const LMOutput::Key<int> calls("rule.calls");
    ASSERT_TRUE(iterator.state());
    const int afterPrefill = *iterator.state()->get(calls);
    iterator.next();
    EXPECT_EQ(iterator.state()->get(calls), afterPrefill + 1);
  }
}

TEST(TokenIterator, GivenCachesAreUsedAndKeepTheirContents) {
  auto model = std::make_shared<RuleModel>();
  LanguageModel::Caches caches{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  {
    TokenIterator iterator(promptArray(), model, caches, greedy(4));
    drainTokens(iterator);
  }
  EXPECT_EQ(model->newCacheCalls, 0);
  EXPECT_EQ(caches.front()->offset(), 11 + 4);

  // A warm cache continues where it stopped: the next turn's prompt is only
  // the new tokens, and the continuation equals a cold run over everything.
  std::vector<std::int64_t> history = promptIds;
  const auto first = referenceTokens(promptIds, 4);
  history.insert(history.end(), first.begin(), first.end());
  const std::vector<std::int64_t> turn{7, 7};
  history.insert(history.end(), turn.begin(), turn.end());
  TokenIterator warm(Array(turn), model, caches, greedy(5));
  EXPECT_EQ(warm.processedTokenCount(), 11 + 4 + 2);
  EXPECT_EQ(drainTokens(warm), referenceTokens(history, 5));
}

// A request for a quantised cache runs at full precision until the caches
// hold more positions than the compression start: after the prompt when it
// is already past, else after the step that passes it. Converted caches keep
// every position, so the tokens stay those of the rule.
TEST(TokenIterator, QuantizedCacheRequestsConvertPastTheCompressionStart) {
  struct Case {
    const char* name;
    GenerateParameters parameters;
    // next() calls after which the caches are quantised (0: right after the
    // prompt).
    int convertedAfter;
  };
  auto legacy = [](std::int64_t bits, std::int64_t start) {
    GenerateParameters parameters = greedy(12, 4);
    parameters.kvBits = bits;
    parameters.quantizedKVStart = start;
    return parameters;
  };
  auto typed = [](std::int64_t start) {
    GenerateParameters parameters = greedy(12);
    KVCacheConfiguration configuration;
    configuration.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(8, 64, start));
    parameters.kvCache = configuration;
    return parameters;
  };
  // The prompt has 11 tokens; after k calls of next() the caches hold 11 + k.
  const Case cases[] = {
      {"legacy 8 bits from the start", legacy(8, 0), 0},
      {"legacy 4 bits past 13", legacy(4, 13), 3},
      {"typed 8 bits past 10", typed(10), 0},
      {"typed 8 bits past 11", typed(11), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenIterator iterator(promptArray(), std::make_shared<RuleModel>(), std::nullopt, c.parameters);
    std::vector<std::int64_t> tokens;
    for (int k = 0; k <= 12; ++k) {
      SCOPED_TRACE(testing::Message() << "after " << k << " tokens");
      if (k < c.convertedAfter)
        EXPECT_TRUE(noneQuantized(iterator.cache()));
      else
        EXPECT_TRUE(allQuantized(iterator.cache()));
      EXPECT_EQ(iterator.cacheStorage()->isApplicationTerminal(), k >= c.convertedAfter);
      if (k < 12) tokens.push_back(*iterator.next());
    }
    EXPECT_EQ(tokens, referenceTokens(promptIds, 12));
    EXPECT_EQ(iterator.processedTokenCount(), 11 + 12);
    EXPECT_TRUE(iterator.cacheStorage()->isPositionConsistent());
  }

  // Without a cache request nothing is ever converted.
  TokenIterator plain(promptArray(), std::make_shared<RuleModel>(), std::nullopt, greedy(12));
  drainTokens(plain);
  EXPECT_TRUE(noneQuantized(plain.cache()));
}

// A ready storage carries its own plan and count: the iterator continues
// from it, converts by its plan and never reads the parameters' cache
// fields or asks the model for caches.
TEST(TokenIterator, AReadyStorageIsContinuedUnderItsOwnPlan) {
  auto model = std::make_shared<RuleModel>();
  LanguageModel::Caches caches{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  TokenIterator first(promptArray(), model, caches, greedy(4));
  const auto firstTokens = drainTokens(first);

  GenerateParameters legacy = greedy(1);
  legacy.kvBits = 8;
  legacy.quantizedKVStart = 16;
  auto storage = std::make_shared<KVCacheStorage>(caches, kvCachePlan(legacy));
  EXPECT_EQ(storage->processedTokenCount(), 11 + 4);

  std::vector<std::int64_t> history = promptIds;
  history.insert(history.end(), firstTokens.begin(), firstTokens.end());
  const std::vector<std::int64_t> turn{7, 7};
  history.insert(history.end(), turn.begin(), turn.end());

  // Cache fields that could not even make a plan are not read.
  GenerateParameters conflicting = greedy(5);
  conflicting.kvCache = KVCacheConfiguration{};
  conflicting.maxKVSize = 8;
  TokenIterator second(LMInput(Array(turn)), model, storage, std::nullopt, conflicting);
  EXPECT_EQ(model->newCacheCalls, 0);
  EXPECT_EQ(second.cacheStorage(), storage);
  EXPECT_EQ(storage->processedTokenCount(), 11 + 4 + 2);
  // 17 positions are past the start of 16: converted after the prompt.
  EXPECT_TRUE(allQuantized(storage->cache()));
  EXPECT_EQ(drainTokens(second), referenceTokens(history, 5));
  EXPECT_EQ(storage->processedTokenCount(), 11 + 4 + 2 + 5);

  // The storage's plan validates its caches: quantised caches cannot carry
  // a full-precision plan, and nothing runs.
  const int calls = model->modelCalls;
  auto mismatched = std::make_shared<KVCacheStorage>(storage->cache(), makeKVCachePlan(KVCacheConfiguration{}));
  EXPECT_THROW(TokenIterator(LMInput(Array(turn)), model, mismatched, std::nullopt, greedy(1)),
               KVCacheConfigurationError);
  EXPECT_EQ(model->modelCalls, calls);
}

TEST(TokenIterator, SeededSamplingRepeatsAndProcessorsApply) {
  GenerateParameters parameters = greedy(16);
  parameters.temperature = 1.5f;
  parameters.seed = 42;
  TokenIterator a(promptArray(), std::make_shared<RuleModel>(), std::nullopt, parameters);
  TokenIterator b(promptArray(), std::make_shared<RuleModel>(), std::nullopt, parameters);
  const auto tokens = drainTokens(a);
  EXPECT_EQ(tokens, drainTokens(b));
  EXPECT_NE(tokens, referenceTokens(promptIds, 16));  // a flat distribution does not follow greedy

  // A registered processor that forbids the favoured token of every step
  // pushes greedy decoding onto the runner-up (favoured + 1).
  struct Forbid : ValueLogitProcessor<Forbid> {
    void prompt(const Array&) override {}
    Array process(const Array& logits) const override {
      auto values = logits.toVector<float>();
      for (auto& v : values)
        if (v == 0.0f) v = -1000.0f;
      return Array(values, logits.shape());
    }
    void didSample(const Array&) override {}
  };
  GenerationComponents components;
  components = components.appendingLogitProcessor([] { return std::make_unique<Forbid>(); });
  TokenIterator forbidden(promptArray(), std::make_shared<RuleModel>(), std::nullopt, greedy(1), components);
  EXPECT_EQ(forbidden.next(), (favoured(promptIds) + 1) % vocabulary);
}

TEST(TokenIterator, ConstructionErrorsPropagate) {
  // Typed and legacy cache fields together.
  GenerateParameters conflicting = greedy(4);
  conflicting.kvCache = KVCacheConfiguration{};
  conflicting.kvBits = 4;
  auto model = std::make_shared<RuleModel>();
  EXPECT_THROW(TokenIterator(promptArray(), model, std::nullopt, conflicting), KVCacheConfigurationError);
  EXPECT_EQ(model->modelCalls, 0);

  GenerationComponents refusing;
  refusing.parameterValidator = [](const GenerateParameters&) { throw std::invalid_argument("no sampling here"); };
  EXPECT_THROW(TokenIterator(promptArray(), model, std::nullopt, greedy(4), refusing), std::invalid_argument);
  EXPECT_EQ(model->modelCalls, 0);

  // Given caches that cannot carry the requested capacity.
  GenerateParameters bounded = greedy(4);
  bounded.maxKVSize = 8;
  LanguageModel::Caches unbounded{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  EXPECT_THROW(TokenIterator(promptArray(), model, unbounded, bounded), KVCacheConfigurationError);
  EXPECT_EQ(model->modelCalls, 0);

  model->prefillMode = RuleModel::Prefill::failing;
  EXPECT_THROW(TokenIterator(promptArray(), model, std::nullopt, greedy(4)), std::runtime_error);
}

TEST(TokenIterator, ACopyGoesOnFromItsOwnState) {
  auto model = std::make_shared<RuleModel>();
  auto processor = std::make_unique<RecordingProcessor>();
  auto sampled = processor->sampled;
  TokenIterator original(LMInput(promptArray()), model, std::nullopt, std::nullopt, std::move(processor),
                         std::make_shared<ArgMaxSampler>(), std::optional<std::int64_t>{}, 3);
  original.next();
  TokenIterator copy = original;
  EXPECT_EQ(copy.tokenCount(), 1);
  // The copy's processor is its own: the original's record stops growing.
  const auto seen = sampled->size();
  EXPECT_TRUE(copy.next());
  EXPECT_TRUE(copy.next());
  EXPECT_EQ(copy.next(), std::nullopt);
  EXPECT_EQ(original.tokenCount(), 1);
  EXPECT_EQ(sampled->size(), seen);
}
