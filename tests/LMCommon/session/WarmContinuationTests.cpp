/*
 * Checks that a prompt cache saved to a file can be continued in a later turn when the model keeps
 * state outside the cache. A test model derives a shift from its prompt and passes it on through
 * the model state; the first test sends cache and state through a file and compares the joined
 * turns with one unbroken run. The other tests call the warm-start check directly and pin the text
 * and equality of its errors. The iterators share one model whose shift is replaced at each
 * prepare, so each is drained before the next is built.
 */
#include "shared/ScratchFolder.hpp"
#include "speculative/SpeculativeTestModel.hpp"

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/session/PromptCacheReuseRules.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

const LMOutput::Key<arrays::Array> shiftKey("rule.shift");

// Stands for a model with position state beside its cache: a cold start
// derives a shift from the prompt and every call returns it in the model
// state; a warm start must get it back from the state it is given.
class StatefulRuleModel : public HistoryRuleModel {
 public:
  // The cold shift is the prompt length modulo 7 plus 1, so it lies between 1 and 7. A one-token
  // warm feed would give 2 by that formula, whatever the first prompt gave, which is why the
  // stored value has to win.
  PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                        const PrefillParameters& prefill) override {
    // A token array with a single dimension has no batch axis and counts as one row.
    const std::int64_t rows = input.text.tokens.ndim() > 1 ? input.text.tokens.dim(0) : 1;
    if (auto stored = warmContinuationState("RuleVL", shiftKey, rows, cache.front()->offset(), state))
      shift = stored->item<std::int64_t>();
    else
      shift = input.text.tokens.dim(-1) % 7 + 1;
    return HistoryRuleModel::prepare(input, cache, state, prefill);
  }
  LMOutput callAsFunction(const LMInput::Text& input, Caches* cache,
                          const std::optional<LMOutput::State>& state) override {
    LMOutput output = HistoryRuleModel::callAsFunction(input, cache, state);
    LMOutput::State next;
    next.set(shiftKey, std::optional<arrays::Array>(arrays::Array(std::vector<std::int64_t>{shift})));
    // Replaces whatever state the base call returned, so the shift is the only entry that travels
    // to the next call.
    output.state = next;
    return output;
  }
};

}  // namespace

// Turn one generates five tokens and its cache and model state are saved;
// turn two loads them, keeps the cache by the reuse rules, feeds only the
// new token and goes on exactly as one uninterrupted generation.
TEST(WarmContinuation, ASavedCacheWithItsStateContinuesLikeOneRun) {
  auto model = std::make_shared<StatefulRuleModel>();
  TokenIterator whole(LMInput(arrays::Array(rulePrompt)), model, std::nullopt, std::nullopt, greedy(12));
  const auto uninterrupted = drainTokens(whole);
  // Without this difference the test would pass even if the shift were lost between the turns.
  ASSERT_NE(uninterrupted, HistoryRuleModel::greedyTokens(rulePrompt, 12));  // the shift matters

  ScratchFolder folder;
  const auto file = folder.path() / "turn.safetensors";
  auto caches = model->newCache(nullptr);
  TokenIterator first(LMInput(arrays::Array(rulePrompt)), model, caches, std::nullopt, greedy(5));
  const auto firstTokens = drainTokens(first);
  EXPECT_EQ(firstTokens, std::vector<std::int64_t>(uninterrupted.begin(), uninterrupted.begin() + 5));
  // The caches are saved only after the iterator is drained, so that they cover the prompt and the
  // five tokens, and the state goes into the same file.
  savePromptCache(file, caches, {{"turn", "1"}}, first.state());

  const PromptCacheSnapshot snapshot = loadPromptCacheSnapshot(file);
  ASSERT_TRUE(snapshot.state);
  std::vector<TokenID> cached(rulePrompt.begin(), rulePrompt.end());
  cached.insert(cached.end(), firstTokens.begin(), firstTokens.end());
  std::vector<TokenID> prompt = cached;
  // y() is the token already chosen but not yet handed out. It is number 5 of the unbroken run
  // counting from 0, the first one the saved cache has not processed.
  prompt.push_back(first.y().tokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>().front());
  PromptCacheState cache;
  cache.cachedTokens = cached;
  cache.processedTokenCount = snapshot.cache.front()->offset();
  // The cache is in sync only if its offset equals the prompt length plus the five generated
  // tokens, which also shows that the offset survived the file.
  cache.mainCacheInSync = cache.processedTokenCount == static_cast<std::int64_t>(cached.size());
  cache.cachesTrimmable = true;
  PromptCacheTurn turn;
  turn.promptTokens = prompt;
  const auto decision = reuseDecision(turn, cache, PromptCacheReuseRule::defaultRules());
  // A hard assertion, because cachedCount is used next to cut the prompt down to what the cache
  // lacks.
  ASSERT_EQ(decision.kind, PromptCacheReuseDecision::Kind::extend);
  const std::vector<std::int64_t> feed(prompt.begin() + decision.cachedCount, prompt.end());
  EXPECT_EQ(feed.size(), 1u);

  // Tokens 0 to 4 came from turn one and token 5 is fed here, so the six new ones must be 6 to 11
  // of the twelve.
  TokenIterator second(LMInput(arrays::Array(feed)), model, snapshot.cache, snapshot.state, greedy(6));
  EXPECT_EQ(drainTokens(second), std::vector<std::int64_t>(uninterrupted.begin() + 6, uninterrupted.end()));
  EXPECT_EQ(feed.front(), uninterrupted[5]);

  // The same file written without the state cannot be continued.
  savePromptCache(file, caches);
  const PromptCacheSnapshot bare = loadPromptCacheSnapshot(file);
  try {
    // Building the iterator must already throw; no token is asked for.
    TokenIterator(LMInput(arrays::Array(feed)), model, bare.cache, bare.state, greedy(6));
    ADD_FAILURE() << "continued without state";
  } catch (const ContinuationStateError& error) {
    EXPECT_EQ(error, ContinuationStateError::missingState("RuleVL", "rule.shift"));
  }
}

// An offset of 0 means a cold start and 7 a warm one. Two rows without state pass at offset 0,
// while at 7 two rows are refused even with the right key present.
TEST(WarmContinuation, TheCheckSkipsColdStartsAndRefusesBatchesAndMissingKeys) {
  const LMOutput::Key<arrays::Array> key("glmocr.ropeDeltas");
  LMOutput::State withKey;
  withKey.set(key, std::optional<arrays::Array>(arrays::Array(std::vector<std::int64_t>{4})));
  LMOutput::State otherKey;
  // Holds the same value under another name, so finding it would show that the lookup ignored the
  // key.
  otherKey.set(LMOutput::Key<arrays::Array>("qwen35.ropeDeltas"),
               std::optional<arrays::Array>(arrays::Array(std::vector<std::int64_t>{4})));

  EXPECT_EQ(warmContinuationState("GlmOcr", key, 2, 0, std::nullopt), std::nullopt);
  EXPECT_EQ(warmContinuationState("GlmOcr", key, 1, 7, withKey)->item<std::int64_t>(), 4);
  struct Case {
    std::int64_t rows;
    std::optional<LMOutput::State> state;
    ContinuationStateError expected;
  } cases[] = {
      {2, withKey, ContinuationStateError::unsupportedBatchContinuation("GlmOcr")},
      {1, std::nullopt, ContinuationStateError::missingState("GlmOcr", "glmocr.ropeDeltas")},
      {1, otherKey, ContinuationStateError::missingState("GlmOcr", "glmocr.ropeDeltas")},
  };
  for (const auto& c : cases) {
    try {
      warmContinuationState("GlmOcr", key, c.rows, 7, c.state);
      ADD_FAILURE() << "no error for " << c.rows << " rows";
    } catch (const ContinuationStateError& error) {
      EXPECT_EQ(error, c.expected);
    }
  }
}

TEST(ContinuationStateError, DescriptionsAreThePartsJoinedAndValuesCompareByCaseAndText) {
  EXPECT_EQ(ContinuationStateError::missingState("GlmOcr", "glmocr.ropeDeltas").errorDescription(),
            "GlmOcr cannot continue a warm prompt cache without the model state key 'glmocr.ropeDeltas'. Restore the "
            "cache with loadPromptCacheSnapshot(url:) and pass the snapshot to ChatSession(_:promptCache:); a file "
            "saved without model state must be rebuilt.");
  EXPECT_EQ(ContinuationStateError::unsupportedBatchContinuation("Qwen3VL").errorDescription(),
            "Qwen3VL cannot continue a warm prompt cache for more than one batch row. Continue each row with its own "
            "cache and state.");
  // The two errors differ in the key alone, so equality has to look at the text as well as the
  // case.
  EXPECT_NE(ContinuationStateError::missingState("Qwen35", "qwen35.ropeDeltas"),
            ContinuationStateError::missingState("Qwen35", "qwen35vl.ropeDeltas"));
  EXPECT_NE(ContinuationStateError::missingState("Qwen35", ""),
            ContinuationStateError::unsupportedBatchContinuation("Qwen35"));
  EXPECT_EQ(ContinuationStateError::unsupportedBatchContinuation("Qwen35"),
            ContinuationStateError::unsupportedBatchContinuation("Qwen35"));
}
