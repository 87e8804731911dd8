#include "SpeculativeTestModel.hpp"
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/speculative/SpeculativeGenerationEntryPoints.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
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

std::shared_ptr<HistoryRuleModel> ruleModel(std::set<std::int64_t> disagreeAt = {},
                                            Prefill prefill = Prefill::allButLast) {
  auto model = std::make_shared<HistoryRuleModel>();
  model->disagreeAt = std::move(disagreeAt);
  model->prefillMode = prefill;
  return model;
}

SpeculativeTokenIterator speculative(std::shared_ptr<HistoryRuleModel> main, std::shared_ptr<HistoryRuleModel> draft,
                                     std::int64_t numDraftTokens, std::optional<std::int64_t> maxTokens,
                                     const GenerationComponents& components = {}) {
  return SpeculativeTokenIterator(LMInput(arrays::Array(rulePrompt)), std::move(main), std::move(draft), std::nullopt,
                                  std::nullopt, std::nullopt, greedy(maxTokens), numDraftTokens, components);
}

std::vector<std::int64_t> take(TokenIteratorProtocol& iterator, std::size_t count) {
  std::vector<std::int64_t> out;
  while (out.size() < count)
    if (auto token = iterator.next())
      out.push_back(*token);
    else
      break;
  return out;
}

}  // namespace

// Whatever the draft model proposes, greedy speculative decoding hands out
// the main model's own greedy tokens, and the caches stay true to them.
TEST(SpeculativeTokenIterator, GreedyOutputEqualsPlainGreedy) {
  struct Case {
    const char* name;
    std::set<std::int64_t> draftDisagreesAt;
    std::int64_t numDraftTokens;
    Prefill mainPrefill, draftPrefill;
    std::int64_t maxTokens;
  } cases[] = {
      {"draft equals main", {}, 3, Prefill::allButLast, Prefill::allButLast, 20},
      {"one draft per round", {}, 1, Prefill::allButLast, Prefill::allButLast, 9},
      {"both prepare the prompt whole", {}, 4, Prefill::wholePromptLogits, Prefill::wholePromptLogits, 15},
      {"scattered rejections", {13, 14, 18, 22, 23, 24, 30}, 4, Prefill::allButLast, Prefill::allButLast, 24},
      {"every draft rejected", everyPosition(), 2, Prefill::allButLast, Prefill::allButLast, 10},
      {"budget cuts the last round", {16, 21}, 5, Prefill::allButLast, Prefill::allButLast, 17},
      {"main prepares whole, draft in windows", {15}, 3, Prefill::wholePromptLogits, Prefill::allButLast, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto main = ruleModel({}, c.mainPrefill);
    auto draft = ruleModel(c.draftDisagreesAt, c.draftPrefill);
    auto iterator = speculative(main, draft, c.numDraftTokens, c.maxTokens);
    const auto tokens = drainTokens(iterator);
    const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, c.maxTokens);
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(iterator.tokenCount(), c.maxTokens);

    const auto telemetry = iterator.speculativeDecodingTelemetry();
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->emittedTokenCount, c.maxTokens);
    if (c.draftDisagreesAt.empty() && c.mainPrefill == c.draftPrefill) {
      EXPECT_EQ(telemetry->acceptedDraftTokenCount, telemetry->draftTokenCount);
    } else {
      EXPECT_LT(telemetry->acceptedDraftTokenCount, telemetry->draftTokenCount);
    }
    if (c.draftDisagreesAt == everyPosition()) {
      EXPECT_EQ(telemetry->acceptedDraftTokenCount, 0);
    }
    EXPECT_EQ(telemetry->targetModelCallCount, telemetry->roundCount);

    // What the caches hold is the prompt and a prefix of the output that
    // lacks at most the newest token; both storages count truly. (When only
    // the main model ran the prompt whole, the draft model never sees the
    // first token and its caches stay one position behind: the output is
    // still the main model's, only fewer drafts agree.)
    iterator.finalizeGeneration();
    const auto sequence = joined(rulePrompt, expected);
    auto storages = {iterator.mainCacheStorage(), iterator.draftCacheStorage()};
    for (const auto& storage : storages) {
      if (storage == iterator.draftCacheStorage() && c.mainPrefill != c.draftPrefill) continue;
      const auto held = cachedTokens(*storage);
      EXPECT_EQ(static_cast<std::int64_t>(held.size()), storage->processedTokenCount());
      ASSERT_LE(held.size(), sequence.size());
      EXPECT_EQ(held, std::vector<std::int64_t>(sequence.begin(), sequence.begin() + held.size()));
    }
    EXPECT_GE(iterator.mainCacheStorage()->processedTokenCount(), rulePromptLength + c.maxTokens - 1);
  }
}

// The first round with four drafts: the agreed prefix and the main model's
// token after it are pending; the rejected positions are gone from both
// caches; after a fully agreed round the draft model catches up on its own
// last proposal with a two-token call.
TEST(SpeculativeTokenIterator, ARoundKeepsTheAgreedPrefixAndTrimsTheRest) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 10);
  struct Case {
    const char* name;
    std::set<std::int64_t> disagreeAt;
    std::int64_t accepted;
    std::int64_t mainCount, draftCount;
    std::int64_t nextDraftCallLength;
  } cases[] = {
      {"difference at the fourth draft", {rulePromptLength + 3}, 3, rulePromptLength + 3, rulePromptLength + 3, 1},
      {"first draft rejected", {rulePromptLength}, 0, rulePromptLength, rulePromptLength, 1},
      {"all drafts accepted", {}, 4, rulePromptLength + 4, rulePromptLength + 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = ruleModel(c.disagreeAt);
    auto main = ruleModel();
    auto iterator = speculative(main, draft, 4, std::nullopt);
    EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
    ASSERT_EQ(iterator.next(), expected[0]);

    const std::vector<std::int64_t> decided(expected.begin(), expected.begin() + c.accepted + 1);
    EXPECT_EQ(iterator.pendingTokens(), decided);
    EXPECT_EQ(iterator.mainCommittedPendingTokenCount(), c.accepted);
    EXPECT_EQ(iterator.draftCommittedPendingTokenCount(), c.accepted == 4 ? 3 : c.accepted);
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), c.mainCount);
    EXPECT_EQ(iterator.draftCacheStorage()->processedTokenCount(), c.draftCount);
    EXPECT_EQ(cachedTokens(*iterator.mainCacheStorage()),
              joined(rulePrompt, std::vector<std::int64_t>(expected.begin(), expected.begin() + c.accepted)));
    // One main call over the last prompt token and the four drafts.
    EXPECT_EQ(main->callLengths, (std::vector<std::int64_t>{rulePromptLength - 1, 5}));
    EXPECT_EQ(draft->callLengths, (std::vector<std::int64_t>{rulePromptLength - 1, 1, 1, 1, 1}));

    SpeculativeDecodingTelemetry round;
    round.recordRound(4, c.accepted, 5);
    round.emittedTokenCount = 1;
    EXPECT_EQ(iterator.speculativeDecodingTelemetry(), round);

    // The rest of the round comes without model calls, then a new round.
    EXPECT_EQ(take(iterator, static_cast<std::size_t>(c.accepted)),
              std::vector<std::int64_t>(decided.begin() + 1, decided.end()));
    EXPECT_EQ(draft->callLengths.size(), 5u);
    EXPECT_EQ(iterator.next(), expected[static_cast<std::size_t>(c.accepted + 1)]);
    EXPECT_EQ(draft->callLengths[5], c.nextDraftCallLength);
  }
}

// Four drafts, the fourth rejected: four tokens are decided, the loop takes
// one and stops; the caches lose the two accepted drafts nobody took.
TEST(SpeculativeTokenIterator, FinalizingTrimsDecidedTokensTheLoopNeverTook) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 4);
  struct Case {
    std::size_t taken;
    std::int64_t count;  // of both storages after finalising
  } cases[] = {{1, rulePromptLength + 1}, {3, rulePromptLength + 3}, {4, rulePromptLength + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    auto iterator = speculative(ruleModel(), ruleModel({rulePromptLength + 3}), 4, std::nullopt);
    EXPECT_EQ(take(iterator, c.taken), std::vector<std::int64_t>(expected.begin(), expected.begin() + c.taken));
    iterator.finalizeGeneration();
    const auto held = joined(
        rulePrompt, std::vector<std::int64_t>(expected.begin(), expected.begin() + (c.count - rulePromptLength)));
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), c.count);
    EXPECT_EQ(iterator.draftCacheStorage()->processedTokenCount(), c.count);
    EXPECT_EQ(cachedTokens(*iterator.mainCacheStorage()), held);
    EXPECT_EQ(cachedTokens(*iterator.draftCacheStorage()), held);
  }
}

TEST(SpeculativeTokenIterator, TokenLimitsBudgetsAndDiscards) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 8);

  // Limit 3 with four drafts: the round drafts 3 and decides 4, yet only 3
  // are handed out.
  auto limited = speculative(ruleModel(), ruleModel(), 4, 3);
  EXPECT_EQ(drainTokens(limited), std::vector<std::int64_t>(expected.begin(), expected.begin() + 3));
  EXPECT_EQ(limited.pendingTokens().size(), 4u);
  EXPECT_EQ(limited.telemetry().draftTokenCount, 3);
  EXPECT_EQ(limited.next(), std::nullopt);

  // No drafts: nothing, unless the prompt preparation drew a token.
  auto none = speculative(ruleModel(), ruleModel(), 0, 10);
  EXPECT_EQ(none.next(), std::nullopt);
  EXPECT_FALSE(none.speculativeDecodingTelemetry());
  auto one = speculative(ruleModel({}, Prefill::wholePromptLogits), ruleModel(), 0, 10);
  EXPECT_EQ(drainTokens(one), std::vector<std::int64_t>{expected[0]});

  // A discarded token does not count against the limit.
  auto discarding = speculative(ruleModel(), ruleModel(), 1, 3);
  discarding.discardGeneratedToken();
  EXPECT_EQ(discarding.tokenCount(), 0);
  EXPECT_EQ(take(discarding, 3), std::vector<std::int64_t>(expected.begin(), expected.begin() + 3));
  discarding.discardGeneratedToken();
  EXPECT_EQ(discarding.tokenCount(), 2);
  EXPECT_EQ(discarding.next(), expected[3]);
  EXPECT_EQ(discarding.next(), std::nullopt);
}

// A processor whose logits depend on every token it heard: drafting and
// checking work on copies, so the real one hears exactly the decided tokens
// and the output equals the plain iterator's with the same processor.
TEST(SpeculativeTokenIterator, TheProcessorHearsOnlyDecidedTokens) {
  auto heard = std::make_shared<std::vector<std::int64_t>>();
  const auto components = GenerationComponents{}.appendingLogitProcessor([heard] {
    auto processor = std::make_unique<AvoidLastProcessor>();
    processor->heard = heard;
    return processor;
  });
  TokenIterator plain(LMInput(arrays::Array(rulePrompt)), ruleModel(), std::nullopt, std::nullopt, greedy(16),
                      components);
  const auto expected = drainTokens(plain);
  heard->clear();

  for (std::int64_t n : {1, 3, 5}) {
    SCOPED_TRACE(n);
    heard->clear();
    auto iterator = speculative(ruleModel(), ruleModel({14, 15, 20}), n, 16, components);
    EXPECT_EQ(drainTokens(iterator), expected);
    ASSERT_EQ(heard->size(), iterator.telemetry().acceptedDraftTokenCount + iterator.telemetry().roundCount);
    EXPECT_EQ(std::vector<std::int64_t>(heard->begin(), heard->begin() + 16), expected);
  }
}

TEST(SpeculativeTokenIterator, CreationRefusesCachesAtDifferentPositionsOrThatCannotTrim) {
  const std::string positionMessage = "Speculative caches must represent the same processed-token position.";
  const std::string trimMessage = "Speculative decoding requires trimmable KV caches.";
  auto filled = [](std::int64_t positions) {
    LanguageModel::Caches caches{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
    HistoryRuleModel filler;
    std::vector<std::int64_t> tokens(static_cast<std::size_t>(positions), 1);
    filler.callAsFunction(LMInput::Text(arrays::Array(tokens).expandDims(0)), &caches, std::nullopt);
    return caches;
  };
  auto untrimmable = [](LanguageModel::Caches caches) {
    caches.push_back(std::make_shared<ArraysCache>(1));
    return caches;
  };
  struct Case {
    const char* name;
    LanguageModel::Caches main, draft;
    std::string message;
  } cases[] = {
      {"draft one token behind", filled(3), filled(2), positionMessage},
      {"behind and not trimmable", untrimmable(filled(3)), untrimmable(filled(2)), positionMessage},
      {"main list cannot trim", untrimmable(filled(2)), filled(2), trimMessage},
      {"draft list cannot trim", filled(0), untrimmable(filled(0)), trimMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto main = ruleModel();
    auto draft = ruleModel();
    try {
      SpeculativeTokenIterator(LMInput(arrays::Array(rulePrompt)), main, draft, c.main, c.draft, std::nullopt,
                               greedy(4), 2);
      ADD_FAILURE() << "created";
    } catch (const KVCacheError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_TRUE(main->callLengths.empty());
    EXPECT_TRUE(draft->callLengths.empty());

    // The streaming entry point fails the same way before it returns.
    ModelContext context(ModelConfiguration("test/speculative"), main, nullptr, std::make_shared<LoopTokenizer>());
    try {
      generate(LMInput(arrays::Array(rulePrompt)), c.main, std::nullopt, greedy(4), context, draft, c.draft, 2);
      ADD_FAILURE() << "streamed";
    } catch (const KVCacheError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }

  // Storages under different plans are the caller's mistake.
  GenerateParameters quantised = greedy(4);
  quantised.kvBits = 8;
  auto mainStorage = std::make_shared<KVCacheStorage>(filled(0), kvCachePlan(greedy(4)));
  auto draftStorage = std::make_shared<KVCacheStorage>(filled(0), kvCachePlan(quantised));
  EXPECT_THROW(SpeculativeTokenIterator(LMInput(arrays::Array(rulePrompt)), ruleModel(), ruleModel(), mainStorage,
                                        draftStorage, std::nullopt, greedy(4), 2),
               std::invalid_argument);
}

// The streams over a draft model carry the main model's tokens; the raw form
// ends at a stop token without delivering it.
TEST(SpeculativeGeneration, StreamsCarryTheMainModelsTokens) {
  const auto expected = HistoryRuleModel::greedyTokens(rulePrompt, 30);
  ModelConfiguration configuration("test/speculative");
  const auto stop = std::find(expected.begin() + 3, expected.end(), expected[3]) - expected.begin();
  configuration.eosTokenIds = {static_cast<int>(expected[static_cast<std::size_t>(stop)])};
  auto tokenizer = std::make_shared<LoopTokenizer>();
  ModelContext context(configuration, ruleModel(), nullptr, tokenizer);
  const LMInput input{arrays::Array(rulePrompt)};

  std::vector<std::int64_t> tokens;
  std::optional<GenerateCompletionInfo> info;
  for (const auto& event : drain(generateTokens(input, std::nullopt, std::nullopt, greedy(30), context,
                                                ruleModel({15, 16}), std::nullopt, 3))) {
    if (auto token = event.token()) tokens.push_back(*token);
    if (auto last = event.info()) info = last;
  }
  EXPECT_EQ(tokens, std::vector<std::int64_t>(expected.begin(), expected.begin() + stop));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(info->promptTokenCount, rulePromptLength);

  std::string text, plainText;
  for (const auto& event :
       drain(generate(input, std::nullopt, std::nullopt, greedy(30), context, ruleModel({14}), std::nullopt, 4)))
    text += event.chunk().value_or("");
  for (const auto& event : drain(generate(input, std::nullopt, std::nullopt, greedy(30), context)))
    plainText += event.chunk().value_or("");
  EXPECT_EQ(text, plainText);
}
