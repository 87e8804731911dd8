#include "MTPTestModels.hpp"
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/speculative/MTPGenerationEntryPoints.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;
using namespace LMCommonTesting;
using Prefill = HistoryRuleModel::Prefill;

namespace {

template <class Model = HiddenRuleModel>
std::shared_ptr<Model> mainModel(Prefill prefill) {
  auto model = std::make_shared<Model>();
  model->prefillMode = prefill;
  return model;
}

std::shared_ptr<SharedKVRuleDrafter> sharedKVDrafter(std::set<std::int64_t> disagreeAt = {}) {
  auto drafter = std::make_shared<SharedKVRuleDrafter>();
  drafter->proposals.disagreeAt = std::move(disagreeAt);
  return drafter;
}

std::shared_ptr<OwnCacheRuleDrafter> ownCacheDrafter(std::set<std::int64_t> disagreeAt = {},
                                                     std::optional<std::int64_t> cap = std::nullopt) {
  auto drafter = std::make_shared<OwnCacheRuleDrafter>();
  drafter->proposals.disagreeAt = std::move(disagreeAt);
  drafter->cap = cap;
  return drafter;
}

MTPSpeculativeTokenIterator mtp(std::shared_ptr<LanguageModel> main, std::shared_ptr<MTPDrafterModel> drafter,
                                std::int64_t blockSize, const GenerateParameters& parameters,
                                std::optional<LanguageModel::Caches> caches = std::nullopt,
                                const GenerationComponents& components = {}) {
  return MTPSpeculativeTokenIterator(LMInput(arrays::Array(rulePrompt)), std::move(main), std::move(drafter),
                                     std::move(caches), parameters, blockSize, components);
}

bool isPrefix(const std::vector<std::int64_t>& prefix, const std::vector<std::int64_t>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace

// Whatever the drafter proposes, greedy decoding with it hands out the main
// model's own greedy tokens; the main caches (staged rounds, a sliding-window
// layer, or a state-space layer that rewinds itself) and the drafter's own
// caches stay true to them, and the drafters never see a hidden state, shared
// keys or a query offset that disagree with the history.
TEST(MTPSpeculativeTokenIterator, GreedyOutputEqualsPlainGreedy) {
  enum class Main { attention, withSlidingWindow, recurrent };
  struct Case {
    const char* name;
    bool ownCacheDrafter;
    Main main;
    Prefill prefill;
    std::int64_t requestedBlock;
    std::optional<std::int64_t> cap;
    std::set<std::int64_t> disagreeAt;
    std::int64_t maxTokens;
    std::int64_t expectedBlock;
  } cases[] = {
      {"shared keys, every proposal right", false, Main::attention, Prefill::allButLast, 4, {}, {}, 20, 4},
      {"shared keys, scattered rejections",
       false,
       Main::attention,
       Prefill::allButLast,
       4,
       {},
       {13, 17, 18, 25},
       21,
       4},
      {"shared keys, every proposal rejected",
       false,
       Main::attention,
       Prefill::allButLast,
       3,
       {},
       everyPosition(),
       10,
       3},
      {"prompt run whole, one more pass", false, Main::attention, Prefill::wholePromptLogits, 5, {}, {16, 22}, 17, 5},
      {"sliding window of 3 caps the block",
       false,
       Main::withSlidingWindow,
       Prefill::allButLast,
       8,
       {},
       {19, 20},
       18,
       4},
      {"own caches, capped at 2", true, Main::attention, Prefill::wholePromptLogits, 8, 2, {14, 15, 21}, 15, 2},
      {"own caches, block 5, budget cuts a round",
       true,
       Main::attention,
       Prefill::wholePromptLogits,
       5,
       {},
       {13, 20},
       14,
       5},
      {"state-space layer rewinds itself", false, Main::recurrent, Prefill::allButLast, 2, {}, {13, 14, 18, 19}, 16, 2},
      {"state-space layer, own caches", true, Main::recurrent, Prefill::wholePromptLogits, 8, 2, {15, 20}, 15, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HiddenRuleModel> main;
    std::shared_ptr<RecurrentRuleModel> recurrent;
    std::optional<LanguageModel::Caches> caches;
    if (c.main == Main::recurrent)
      main = recurrent = mainModel<RecurrentRuleModel>(c.prefill);
    else
      main = mainModel(c.prefill);
    if (c.main == Main::withSlidingWindow)
      caches = LanguageModel::Caches{std::make_shared<KVCacheSimple>(), std::make_shared<RotatingKVCache>(3)};
    auto shared = sharedKVDrafter(c.disagreeAt);
    auto own = ownCacheDrafter(c.disagreeAt, c.cap);
    std::shared_ptr<MTPDrafterModel> drafter = c.ownCacheDrafter ? std::shared_ptr<MTPDrafterModel>(own) : shared;

    auto iterator = mtp(main, drafter, c.requestedBlock, greedy(c.maxTokens), caches);
    EXPECT_EQ(iterator.blockSize(), c.expectedBlock);
    const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, c.maxTokens);
    EXPECT_EQ(drainTokens(iterator), expected);
    EXPECT_FALSE(iterator.passthroughReason());
    EXPECT_EQ(shared->faults + own->faults, 0);
    if (recurrent) {
      EXPECT_EQ(recurrent->recurrentMismatches, 0);
    }

    EXPECT_GT(iterator.proposedCount(), 0);
    if (c.disagreeAt.empty()) {
      EXPECT_EQ(iterator.acceptedCount(), iterator.proposedCount());
    } else {
      EXPECT_LT(iterator.acceptedCount(), iterator.proposedCount());
    }
    if (c.disagreeAt == everyPosition()) {
      EXPECT_EQ(iterator.acceptedCount(), 0);
    }
    const auto telemetry = iterator.speculativeDecodingTelemetry();
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->emittedTokenCount, c.maxTokens);
    EXPECT_EQ(telemetry->draftTokenCount, iterator.proposedCount());
    EXPECT_EQ(telemetry->acceptedDraftTokenCount, iterator.acceptedCount());
    EXPECT_EQ(telemetry->targetModelCallCount, telemetry->roundCount);
    EXPECT_EQ(telemetry->draftModelCallCount, telemetry->roundCount);
    EXPECT_EQ(telemetry->targetVerifiedTokenCount, telemetry->draftTokenCount + telemetry->roundCount);

    // The caches hold the prompt and the handed-out tokens, lacking at most
    // the newest, and the storage counts them truly.
    iterator.finalizeGeneration();
    const auto sequence = joined(rulePrompt, expected);
    const auto held = cachedTokens(*iterator.mainCacheStorage());
    EXPECT_EQ(static_cast<std::int64_t>(held.size()), iterator.mainCacheStorage()->processedTokenCount());
    EXPECT_TRUE(isPrefix(held, sequence));
    EXPECT_GE(static_cast<std::int64_t>(held.size()), rulePromptLength + c.maxTokens - 1);
    if (c.ownCacheDrafter) {
      EXPECT_TRUE(isPrefix(heldTokens(*iterator.drafterState()->cache.front()), sequence));
    }
  }
}

// The second token starts the first round (block 4: three proposals): the
// agreed prefix and the main model's own token after it are pending, the
// main caches keep exactly those that are decided, and the next round seeds
// the drafter with the hidden state after the accepted prefix.
TEST(MTPSpeculativeTokenIterator, ARoundKeepsTheAgreedPrefixAndTheMainModelsToken) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 12);
  struct Case {
    const char* name;
    bool ownCacheDrafter;
    std::set<std::int64_t> disagreeAt;
    std::int64_t accepted;
  } cases[] = {
      {"first proposal rejected", false, {12}, 0},
      {"second proposal rejected", false, {13}, 1},
      {"all proposals accepted", false, {}, 3},
      {"own caches, first proposal rejected", true, {12}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = sharedKVDrafter(c.disagreeAt);
    auto own = ownCacheDrafter(c.disagreeAt);
    std::shared_ptr<MTPDrafterModel> drafter = c.ownCacheDrafter ? std::shared_ptr<MTPDrafterModel>(own) : shared;
    auto iterator =
        mtp(mainModel(c.ownCacheDrafter ? Prefill::wholePromptLogits : Prefill::allButLast), drafter, 4, greedy(12));
    ASSERT_EQ(iterator.pendingTokens().size(), 1u);
    EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
    EXPECT_EQ(iterator.next(), expected[0]);
    EXPECT_EQ(iterator.next(), expected[1]);

    const auto a = c.accepted;
    EXPECT_EQ(iterator.pendingTokens(), std::vector<std::int64_t>(expected.begin() + 1, expected.begin() + 2 + a));
    EXPECT_EQ(iterator.committedPendingTokenCount(), a);
    EXPECT_EQ(iterator.lastRoundAccepted(), a);
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), rulePromptLength + 1 + a);
    EXPECT_EQ(cachedTokens(*iterator.mainCacheStorage()),
              joined(rulePrompt, std::vector<std::int64_t>(expected.begin(), expected.begin() + 1 + a)));
    SpeculativeDecodingTelemetry round;
    round.recordRound(3, a, 4, 1);
    round.emittedTokenCount = 2;
    EXPECT_EQ(iterator.speculativeDecodingTelemetry(), round);

    EXPECT_EQ(drainTokens(iterator), std::vector<std::int64_t>(expected.begin() + 2, expected.end()));
    EXPECT_EQ(shared->faults + own->faults, 0);
  }
}

// A fully accepted round of two proposals leaves three tokens pending with
// two of them in the caches; a loop that takes only the first has the other
// committed one removed, once.
TEST(MTPSpeculativeTokenIterator, FinalizingUndoesDecidedTokensTheLoopNeverTook) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 4);
  auto iterator = mtp(mainModel(Prefill::allButLast), sharedKVDrafter(), 3, greedy(std::nullopt));
  EXPECT_EQ(iterator.next(), expected[0]);
  EXPECT_EQ(iterator.next(), expected[1]);
  ASSERT_EQ(iterator.pendingTokens().size(), 3u);
  ASSERT_EQ(iterator.committedPendingTokenCount(), 2);
  ASSERT_EQ(iterator.mainCacheStorage()->processedTokenCount(), rulePromptLength + 3);

  iterator.finalizeGeneration();
  EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), rulePromptLength + 2);
  EXPECT_EQ(cachedTokens(*iterator.mainCacheStorage()), joined(rulePrompt, {expected[0], expected[1]}));
  iterator.finalizeGeneration();
  EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), rulePromptLength + 2);
}

// Every condition that stops speculation turns into plain one-token decoding
// for good: the output is still the main model's greedy output, the reason
// is kept and reported, the notice is printed once, no round is counted,
// and the main model is no longer asked to publish drafter entries.
TEST(MTPSpeculativeTokenIterator, PassthroughDecodesPlainlyAndSaysWhy) {
  struct Case {
    const char* name;
    bool ownCacheDrafter;
    Prefill prefill;
    bool publishHidden, publishSharedKV, publishSourceIndices;
    std::string reason;
  } cases[] = {
      {"no full-attention keys", false, Prefill::allButLast, true, false, true,
       "main model did not emit shared target K/V"},
      {"no hidden states", false, Prefill::allButLast, false, true, true, "main model did not emit drafter state"},
      {"shared keys without source", false, Prefill::allButLast, true, true, false,
       "main model did not report which cache entries its shared K/V came from; continuing without speculation"},
      {"prompt hidden states cut short", true, Prefill::allButLast, true, true, true,
       "target did not emit full prompt hidden states for Qwen MTP prefill"},
      {"no prompt hidden states", true, Prefill::wholePromptLogits, false, true, true,
       "target did not emit drafter state for Qwen MTP prompt prefill"},
  };
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto main = mainModel(c.prefill);
    main->publishHidden = c.publishHidden;
    main->publishSharedKV = c.publishSharedKV;
    main->publishSourceIndices = c.publishSourceIndices;
    std::shared_ptr<MTPDrafterModel> drafter =
        c.ownCacheDrafter ? std::shared_ptr<MTPDrafterModel>(ownCacheDrafter()) : sharedKVDrafter();

    testing::internal::CaptureStdout();
    auto iterator = mtp(main, drafter, 4, greedy(9));
    const auto tokens = drainTokens(iterator);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(tokens, expected);
    EXPECT_TRUE(iterator.isPassthrough());
    EXPECT_EQ(iterator.passthroughReason(), c.reason);
    EXPECT_EQ(printed, "[MTPSpeculativeTokenIterator] passthrough mode: " + c.reason + "\n");
    EXPECT_EQ(iterator.proposedDraftTokens(), 0);
    EXPECT_EQ(iterator.acceptedDraftTokens(), 0);
    EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
    EXPECT_NE(main->emitFlags.back(), std::optional<bool>(true));
    iterator.finalizeGeneration();
    const auto held = cachedTokens(*iterator.mainCacheStorage());
    EXPECT_EQ(static_cast<std::int64_t>(held.size()), iterator.mainCacheStorage()->processedTokenCount());
    EXPECT_EQ(held, joined(rulePrompt, std::vector<std::int64_t>(expected.begin(), expected.end() - 1)));
  }
}

// A drafter that needs greedy sampling at temperature 0.7: the prompt is
// still prepared and handed over, then every token comes from a plain step.
TEST(MTPSpeculativeTokenIterator, AGreedyOnlyDrafterAtATemperatureDecodesPlainly) {
  GenerateParameters parameters = greedy(12);
  parameters.temperature = 0.7f;
  parameters.seed = 7;
  auto main = mainModel(Prefill::wholePromptLogits);
  auto drafter = ownCacheDrafter();
  testing::internal::CaptureStdout();
  auto iterator = mtp(main, drafter, 4, parameters);
  const auto callsAfterCreation = main->callLengths.size();
  const auto tokens = drainTokens(iterator);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(drafter->prepared, 1);
  EXPECT_EQ(tokens.size(), 12u);
  EXPECT_EQ(iterator.passthroughReason(),
            "Qwen MTP currently requires temperature == 0; generating without speculation");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_EQ(iterator.proposedCount(), 0);
  EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
  for (std::size_t i = callsAfterCreation; i < main->callLengths.size(); ++i) EXPECT_EQ(main->callLengths[i], 1);
}

// Creation refuses a main cache that can neither stage a round nor rewind
// natively for the block; a limit one above the tokens handed out makes one
// plain step instead of a round; discarding at a count of 0 leaves 0.
TEST(MTPSpeculativeTokenIterator, UnstageableCachesBudgetEdgesAndDiscards) {
  try {
    mtp(mainModel<RecurrentRuleModel>(Prefill::allButLast), sharedKVDrafter(), 4, greedy(8));
    FAIL() << "created over a state-space layer with a block it cannot rewind";
  } catch (const KVCacheError& error) {
    EXPECT_EQ(error.message(), "MTP speculative decoding requires a stageable main KV cache.");
  }

  auto main = mainModel(Prefill::allButLast);
  auto iterator = mtp(main, sharedKVDrafter(), 4, greedy(2));
  EXPECT_EQ(drainTokens(iterator), HistoryRuleModel::greedyTokens(rulePrompt, 2));
  EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
  EXPECT_EQ(main->callLengths.back(), 1);
  EXPECT_FALSE(iterator.passthroughReason());

  auto fresh = mtp(mainModel(Prefill::allButLast), sharedKVDrafter(), 4, greedy(5));
  fresh.discardGeneratedToken();
  EXPECT_EQ(fresh.tokenCount(), 0);
  fresh.next();
  fresh.discardGeneratedToken();
  EXPECT_EQ(fresh.tokenCount(), 0);
}

// The processor hears every main-model sample in order, the rejected
// position's own sample included, so the output equals plain decoding under
// the same processor even though the drafter knows nothing of it.
TEST(MTPSpeculativeTokenIterator, OutputUnderALogitProcessorEqualsPlainDecoding) {
  const auto components =
      GenerationComponents{}.appendingLogitProcessor([] { return std::make_unique<AvoidLastProcessor>(); });
  TokenIterator plain(LMInput(arrays::Array(rulePrompt)), mainModel(Prefill::allButLast), std::nullopt, std::nullopt,
                      greedy(16), components);
  const auto expected = drainTokens(plain);
  for (std::int64_t block : {2, 4}) {
    SCOPED_TRACE(block);
    auto iterator = mtp(mainModel(Prefill::allButLast), sharedKVDrafter(), block, greedy(16), std::nullopt, components);
    EXPECT_EQ(drainTokens(iterator), expected);
    EXPECT_NE(iterator._processorForTesting(), nullptr);
  }
}

// The drafter forms of the streaming entry points deliver the main model's
// tokens and report the proposals in the statistics.
TEST(MTPGeneration, StreamsCarryTheMainModelsTokensAndProposalCounts) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 24);
  ModelConfiguration configuration("test/mtp");
  const auto stop = std::find(expected.begin() + 3, expected.end(), expected[3]) - expected.begin();
  configuration.eosTokenIds = {static_cast<int>(expected[static_cast<std::size_t>(stop)])};
  ModelContext context(configuration, mainModel(Prefill::allButLast), nullptr, std::make_shared<LoopTokenizer>());
  const LMInput input{arrays::Array(rulePrompt)};

  std::vector<std::int64_t> tokens;
  std::optional<GenerateCompletionInfo> info;
  for (const auto& event :
       drain(generateTokens(input, std::nullopt, greedy(24), context, sharedKVDrafter({13, 14}), 3))) {
    if (auto token = event.token()) tokens.push_back(*token);
    if (auto last = event.info()) info = last;
  }
  EXPECT_EQ(tokens, std::vector<std::int64_t>(expected.begin(), expected.begin() + stop));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(info->promptTokenCount, rulePromptLength);
  ASSERT_TRUE(info->proposedDraftTokens);
  EXPECT_GT(*info->proposedDraftTokens, 0);
  EXPECT_LT(info->acceptedDraftTokens.value_or(-1), *info->proposedDraftTokens);
  EXPECT_FALSE(info->passthroughReason);

  std::string text, plainText;
  for (const auto& event : drain(generate(input, std::nullopt, greedy(24), context, sharedKVDrafter({14}), 4)))
    text += event.chunk().value_or("");
  for (const auto& event : drain(generate(input, std::nullopt, std::nullopt, greedy(24), context)))
    plainText += event.chunk().value_or("");
  EXPECT_EQ(text, plainText);

  // Failures of the iterator's creation come before any stream exists.
  GenerationComponents refusing;
  refusing.parameterValidator = [](const GenerateParameters&) { throw std::invalid_argument("refused"); };
  EXPECT_THROW(generate(input, std::nullopt, greedy(24), context, sharedKVDrafter(), 4, refusing),
               std::invalid_argument);
  EXPECT_THROW(generateTokens(input, std::nullopt, greedy(24), context, sharedKVDrafter(), 4, refusing),
               std::invalid_argument);
}
