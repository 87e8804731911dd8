/*
 * Checks the rewind rule against a table of prompts and cached token lists. Each row starts from a
 * plain turn and a cache that is fully processed, in sync and trimmable, and its change function
 * then alters what the row is about. A rewind is expected where both lists share a beginning, both
 * go on past it and no flag stands in the way. Zero processed tokens give a cold start, and the
 * other rows a rebuild.
 */
#include <LMCommon/session/PromptCacheReuseRules.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace rewindruletest {

using namespace LMCommon;

namespace {

using Kind = PromptCacheReuseDecision::Kind;

// keep is the length of the shared beginning and drop the number of cached tokens after it, so the
// two add up to the cache: 1 2 3 9 against 1 2 3 4 5 gives keep 3 and drop 2.
PromptCacheReuseDecision rewind(std::int64_t keep, std::int64_t drop) {
  PromptCacheReuseDecision d;
  d.kind = Kind::rewind;
  d.keep = keep;
  d.drop = drop;
  return d;
}
PromptCacheReuseDecision only(Kind kind) {
  PromptCacheReuseDecision d;
  d.kind = kind;
  return d;
}

}  // namespace

TEST(RewindToCommonPrefixRule, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<TokenID> prompt;
    std::vector<TokenID> cached;
    std::function<void(PromptCacheTurn&, PromptCacheState&)> change;
    PromptCacheReuseDecision expected;
  };
  auto none = [](PromptCacheTurn&, PromptCacheState&) {};
  std::vector<Case> cases = {
      {"departs after three tokens", {1, 2, 3, 9}, {1, 2, 3, 4, 5}, none, rewind(3, 2)},
      {"nothing processed",
       {1, 2, 3, 9},
       {1, 2, 3, 4, 5},
       [](auto&, auto& c) { c.processedTokenCount = 0; },
       only(Kind::coldStart)},
      {"empty cache", {1, 2}, {}, [](auto&, auto& c) { c.processedTokenCount = 0; }, only(Kind::coldStart)},
      {"prompt equals the cache", {1, 2, 3}, {1, 2, 3}, none, only(Kind::rebuild)},
      {"prompt is a beginning of the cache", {1, 2}, {1, 2, 3}, none, only(Kind::rebuild)},
      {"cache is a beginning of the prompt", {1, 2, 3, 4}, {1, 2}, none, only(Kind::rebuild)},
      {"differs at the first token", {7, 2, 3}, {1, 2, 3}, none, only(Kind::rebuild)},
      {"new media",
       {1, 2, 3, 9},
       {1, 2, 3, 4, 5},
       [](auto& t, auto&) { t.carriesNewMedia = true; },
       only(Kind::rebuild)},
      {"prepared media",
       {1, 2, 9},
       {1, 2, 3},
       [](auto& t, auto&) { t.carriesPreparedMedia = true; },
       only(Kind::rebuild)},
      {"attention mask",
       {1, 2, 9},
       {1, 2, 3},
       [](auto& t, auto&) { t.carriesAttentionMask = true; },
       only(Kind::rebuild)},
      {"model state", {1, 2, 9}, {1, 2, 3}, [](auto& t, auto&) { t.carriesModelState = true; }, only(Kind::rebuild)},
      {"cache out of step",
       {1, 2, 9},
       {1, 2, 3},
       [](auto&, auto& c) { c.mainCacheInSync = false; },
       only(Kind::rebuild)},
      {"draft cache lagging",
       {1, 2, 9},
       {1, 2, 3},
       [](auto&, auto& c) { c.draftCacheInSync = false; },
       only(Kind::rebuild)},
      {"a layer cannot be trimmed",
       {1, 2, 9},
       {1, 2, 3},
       [](auto&, auto& c) { c.cachesTrimmable = false; },
       only(Kind::rebuild)},
      // Whether a draft cache exists is not read, and neither is speculation.
      {"draft cache present and level",
       {1, 2, 9},
       {1, 2, 3},
       [](auto& t, auto& c) {
         // draftCacheInSync is still true from the loop below, so raising both flags must not
         // alter the outcome: 1 2 9 against 1 2 3 keeps 2 and drops 1.
         c.hasDraftCache = true;
         t.usesSpeculativeDecoding = true;
       },
       rewind(2, 1)},
  };
  RewindToCommonPrefixRule rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptCacheTurn turn;
    turn.promptTokens = c.prompt;
    PromptCacheState cache;
    cache.cachedTokens = c.cached;
    // The count and flags must be set before change runs, or they would overwrite the 0 or false
    // that a row puts there.
    cache.processedTokenCount = static_cast<std::int64_t>(c.cached.size());
    cache.mainCacheInSync = cache.draftCacheInSync = cache.cachesTrimmable = true;
    c.change(turn, cache);
    EXPECT_EQ(rule.decision(turn, cache), c.expected);
  }
}

}  // namespace rewindruletest
