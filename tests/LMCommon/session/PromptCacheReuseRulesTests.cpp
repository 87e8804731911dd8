/*
 * Checks how a cached token sequence is reused for the next prompt: kept and extended, kept with
 * media appended, cut back to a shared prefix, or rebuilt. Small builders produce a plain turn and
 * a healthy cache, and each table row changes just the flags it is about. Every row runs through
 * the three rules separately and then through the default list, which ties each rule's own answer
 * to the combined choice. A second test uses hand-made lists to show that rule order matters, and
 * pins the contents of the default list.
 */
#include <LMCommon/session/PromptCacheReuseRules.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace LMCommon;

namespace {

using Tokens = std::vector<TokenID>;
using Kind = PromptCacheReuseDecision::Kind;

// The expected decision carries the whole prompt, not just its new tail. With {1, 2, 3} cached and
// a prompt of 1 to 5, the count is 3 and all five tokens are listed.
PromptCacheReuseDecision keeping(Kind kind, std::int64_t cachedCount, Tokens prompt) {
  PromptCacheReuseDecision decision;
  decision.kind = kind;
  decision.cachedCount = cachedCount;
  decision.promptTokens = std::move(prompt);
  return decision;
}
// Both counts refer to the cached tokens. Prompt {1, 2, 5, 6} against cache {1, 2, 3, 4} shares
// two tokens, so keep is 2 and drop is 2, covering 3 and 4.
PromptCacheReuseDecision rewind(std::int64_t keep, std::int64_t drop) {
  PromptCacheReuseDecision decision;
  decision.kind = Kind::rewind;
  decision.keep = keep;
  decision.drop = drop;
  return decision;
}
PromptCacheReuseDecision only(Kind kind) {
  PromptCacheReuseDecision decision;
  decision.kind = kind;
  return decision;
}

// A cache holding `cached`, processed, in sync and trimmable.
PromptCacheState held(Tokens cached) {
  PromptCacheState state;
  // The size has to be read before the next line moves the vector away.
  state.processedTokenCount = static_cast<std::int64_t>(cached.size());
  state.cachedTokens = std::move(cached);
  state.mainCacheInSync = true;
  state.draftCacheInSync = true;
  state.cachesTrimmable = true;
  return state;
}

// Leaves every flag at its default, so a row gets a special turn only through the overload below.
PromptCacheTurn turn(Tokens prompt) {
  PromptCacheTurn t;
  t.promptTokens = std::move(prompt);
  return t;
}

// The change runs after the prompt is set, so it can override anything the plain builder filled
// in.
template <class Change>
PromptCacheTurn turn(Tokens prompt, Change change) {
  PromptCacheTurn t = turn(std::move(prompt));
  change(t);
  return t;
}
template <class Change>
PromptCacheState held(Tokens cached, Change change) {
  PromptCacheState s = held(std::move(cached));
  change(s);
  return s;
}

// Passed directly as a change, or called first inside a lambda that then sets or clears one more
// flag. Prepared media without the new-media flag is a different case, which the table still
// expects to extend.
void newMedia(PromptCacheTurn& t) {
  t.carriesNewMedia = true;
  t.carriesPreparedMedia = true;
  t.canSplitPreparedMedia = true;
}

}  // namespace

// Each rule's answer and the default list's decision, turn by turn.
TEST(PromptCacheReuseRules, AnswersOfEachRuleAndOfTheDefaultList) {
  const Tokens five{1, 2, 3, 4, 5};
  const std::optional<PromptCacheReuseDecision> none;
  // The first two expectations are optional because those rules may give no answer, while the
  // rewind rule is expected to answer in every row. In a consistent row, chosen equals the first
  // non-empty value among extend, append and rewindRule, so a new row must keep that relation.
  struct Case {
    const char* name;
    PromptCacheTurn turn;
    PromptCacheState cache;
    std::optional<PromptCacheReuseDecision> extend, append;
    PromptCacheReuseDecision rewindRule, chosen;
  } cases[] = {
      {"prompt extends the cache", turn(five), held({1, 2, 3}), keeping(Kind::extend, 3, five), none,
       only(Kind::rebuild), keeping(Kind::extend, 3, five)},
      {"empty cache", turn(five), held({}), none, none, only(Kind::coldStart), only(Kind::coldStart)},
      {"cached tokens but nothing processed", turn({1, 9}), held({1, 2}, [](auto& s) { s.processedTokenCount = 0; }),
       none, none, only(Kind::coldStart), only(Kind::coldStart)},
      {"prompt equals the cache", turn({1, 2, 3}), held({1, 2, 3}), none, none, only(Kind::rebuild),
       only(Kind::rebuild)},
      {"prompts part ways", turn({1, 2, 5, 6}), held({1, 2, 3, 4}), none, none, rewind(2, 2), rewind(2, 2)},
      {"prompt shorter than the cache", turn({1, 2}), held({1, 2, 3}), none, none, only(Kind::rebuild),
       only(Kind::rebuild)},
      {"nothing in common", turn({7, 8, 9}), held({1, 2}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"new media the model can split", turn(five, newMedia), held({1, 2, 3}), none,
       keeping(Kind::appendMedia, 3, five), only(Kind::rebuild), keeping(Kind::appendMedia, 3, five)},
      {"new media with a mask", turn(five, [](auto& t) { newMedia(t), t.carriesAttentionMask = true; }),
       held({1, 2, 3}), none, keeping(Kind::appendMedia, 3, five), only(Kind::rebuild),
       keeping(Kind::appendMedia, 3, five)},
      {"new media the model cannot split", turn(five, [](auto& t) { newMedia(t), t.canSplitPreparedMedia = false; }),
       held({1, 2, 3}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"new media with a draft model", turn(five, [](auto& t) { newMedia(t), t.usesSpeculativeDecoding = true; }),
       held({1, 2, 3}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"attention mask", turn(five, [](auto& t) { t.carriesAttentionMask = true; }), held({1, 2, 3}), none, none,
       only(Kind::rebuild), only(Kind::rebuild)},
      {"attention mask on parted prompts", turn({1, 2, 5}, [](auto& t) { t.carriesAttentionMask = true; }),
       held({1, 2, 3, 4}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"old media and state extend but never rewind",
       turn(five, [](auto& t) { t.carriesPreparedMedia = t.carriesModelState = true; }), held({1, 2, 3}),
       keeping(Kind::extend, 3, five), none, only(Kind::rebuild), keeping(Kind::extend, 3, five)},
      {"prepared media on parted prompts", turn({1, 2, 5}, [](auto& t) { t.carriesPreparedMedia = true; }),
       held({1, 2, 3, 4}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"model state on parted prompts", turn({1, 2, 5}, [](auto& t) { t.carriesModelState = true; }),
       held({1, 2, 3, 4}), none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"untrimmable caches extend", turn(five), held({1, 2, 3}, [](auto& s) { s.cachesTrimmable = false; }),
       keeping(Kind::extend, 3, five), none, only(Kind::rebuild), keeping(Kind::extend, 3, five)},
      {"untrimmable caches do not rewind", turn({1, 2, 5}),
       held({1, 2, 3, 4}, [](auto& s) { s.cachesTrimmable = false; }), none, none, only(Kind::rebuild),
       only(Kind::rebuild)},
      {"main cache out of step", turn(five), held({1, 2, 3}, [](auto& s) { s.mainCacheInSync = false; }), none, none,
       only(Kind::rebuild), only(Kind::rebuild)},
      {"draft cache out of step", turn({1, 2, 5}),
       held({1, 2, 3, 4},
            [](auto& s) {
              // With both caches in step these prompts would share two tokens and rewind; the
              // stale draft cache turns that into a rebuild. The media row below changes only the
              // sync flag.
              s.hasDraftCache = true;
              s.draftCacheInSync = false;
            }),
       none, none, only(Kind::rebuild), only(Kind::rebuild)},
      {"media, draft cache out of step", turn(five, newMedia),
       held({1, 2, 3}, [](auto& s) { s.draftCacheInSync = false; }), none, none, only(Kind::rebuild),
       only(Kind::rebuild)},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure message, since all rows share the same four checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtendCachedPrefixRule{}.decision(c.turn, c.cache), c.extend);
    EXPECT_EQ(AppendOnlyMediaRule{}.decision(c.turn, c.cache), c.append);
    // The expected value is a plain decision, so an empty answer from this rule fails the row.
    EXPECT_EQ(RewindToCommonPrefixRule{}.decision(c.turn, c.cache), c.rewindRule);
    EXPECT_EQ(reuseDecision(c.turn, c.cache, PromptCacheReuseRule::defaultRules()), c.chosen);
  }
}

// The prompt {1, 2, 3, 4} continues the cache {1, 2}, so the extend rule answers with a count of 2
// while the rewind rule answers rebuild. The two disagree on the same input, which makes the
// effect of list order visible.
TEST(PromptCacheReuseRules, TheFirstAnsweringRuleDecidesAndSilenceMeansRebuild) {
  const auto extend = std::make_shared<ExtendCachedPrefixRule>();
  const auto rewindRule = std::make_shared<RewindToCommonPrefixRule>();
  const auto t = turn({1, 2, 3, 4});
  const auto cache = held({1, 2});

  EXPECT_EQ(reuseDecision(t, cache, {}), only(Kind::rebuild));
  // Neither media rule applies here: no rule answers.
  EXPECT_EQ(reuseDecision(t, cache, {std::make_shared<AppendOnlyMediaRule>()}), only(Kind::rebuild));
  EXPECT_EQ(reuseDecision(t, cache, {extend, rewindRule}), keeping(Kind::extend, 2, {1, 2, 3, 4}));
  // Rewind always answers, so nothing after it is consulted.
  EXPECT_EQ(reuseDecision(t, cache, {rewindRule, extend}), only(Kind::rebuild));

  const auto& rules = PromptCacheReuseRule::defaultRules();
  // An assert rather than an expect, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(rules.size(), 3u);
  // The cast yields null for any other rule type, so these checks fix the order as well as the
  // members. The rewind rule must stay last, or it would hide the rules placed after it.
  EXPECT_TRUE(dynamic_cast<const ExtendCachedPrefixRule*>(rules[0].get()));
  EXPECT_TRUE(dynamic_cast<const AppendOnlyMediaRule*>(rules[1].get()));
  EXPECT_TRUE(dynamic_cast<const RewindToCommonPrefixRule*>(rules[2].get()));
  // Compares addresses: repeated calls must return the same list object, not an equal copy.
  EXPECT_EQ(&rules, &PromptCacheReuseRule::defaultRules());
}
