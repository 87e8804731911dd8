/*
 * Chooses how much of an existing prompt cache a new turn can keep, by asking a list of rules in
 * order and taking the first answer. The extend and media rules give no answer unless the cached
 * tokens are a strict prefix of the prompt, so other turns fall through to the rewind rule, which
 * settles on a cold start, a rewind or a rebuild. The rules read the turn and the cache state and
 * return a plain value; no cache is changed here.
 */
#include <LMCommon/session/PromptCacheReuseRules.hpp>

#include <algorithm>
#include <cstddef>

namespace LMCommon {

namespace {

bool isPrefix(const std::vector<TokenID>& prefix, const std::vector<TokenID>& of) {
  // The size test must come first: std::equal walks the whole of `prefix` and would read past the
  // end of a shorter `of`.
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

std::int64_t commonPrefixLength(const std::vector<TokenID>& a, const std::vector<TokenID>& b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < shorter && a[n] == b[n]) ++n;
  return static_cast<std::int64_t>(n);
}

// Cached tokens, in sync in every storage, that the prompt strictly extends.
bool extendsCache(const PromptCacheTurn& turn, const PromptCacheState& cache) {
  const auto& cached = cache.cachedTokens;
  // The size test is strict, so a prompt identical to the cache does not count as an extension; at
  // least one prompt token is left to run.
  return !cached.empty() && cache.mainCacheInSync && cache.draftCacheInSync &&
         cached.size() < turn.promptTokens.size() && isPrefix(cached, turn.promptTokens);
}

PromptCacheReuseDecision keeping(PromptCacheReuseDecision::Kind kind, const PromptCacheTurn& turn,
                                 const PromptCacheState& cache) {
  PromptCacheReuseDecision decision;
  decision.kind = kind;
  // The whole prompt is handed back with the count, so the part not yet cached starts at index
  // cachedCount.
  decision.cachedCount = static_cast<std::int64_t>(cache.cachedTokens.size());
  decision.promptTokens = turn.promptTokens;
  return decision;
}

PromptCacheReuseDecision plain(PromptCacheReuseDecision::Kind kind) {
  PromptCacheReuseDecision decision;
  decision.kind = kind;
  return decision;
}

}  // namespace

std::optional<PromptCacheReuseDecision> ExtendCachedPrefixRule::decision(const PromptCacheTurn& turn,
                                                                         const PromptCacheState& cache) const {
  if (turn.carriesNewMedia || turn.carriesAttentionMask || !extendsCache(turn, cache)) return std::nullopt;
  return keeping(PromptCacheReuseDecision::Kind::extend, turn, cache);
}

std::optional<PromptCacheReuseDecision> AppendOnlyMediaRule::decision(const PromptCacheTurn& turn,
                                                                      const PromptCacheState& cache) const {
  if (!turn.carriesNewMedia || !turn.canSplitPreparedMedia || turn.usesSpeculativeDecoding ||
      !extendsCache(turn, cache))
    return std::nullopt;
  return keeping(PromptCacheReuseDecision::Kind::appendMedia, turn, cache);
}

std::optional<PromptCacheReuseDecision> RewindToCommonPrefixRule::decision(const PromptCacheTurn& turn,
                                                                           const PromptCacheState& cache) const {
  // Tests the processed count rather than the token list: a cache that has processed positions but
  // lists no tokens shares a prefix of 0 and ends in a rebuild.
  if (cache.processedTokenCount == 0) return plain(PromptCacheReuseDecision::Kind::coldStart);
  const std::int64_t common = commonPrefixLength(turn.promptTokens, cache.cachedTokens);
  const auto cachedCount = static_cast<std::int64_t>(cache.cachedTokens.size());
  // A rewind must leave a prompt token to run and must drop at least one cached token. For a
  // prompt of 10 tokens and a cache of 8 that agree on the first 5, keep is 5 and drop is 3. A
  // cache that is wholly a prefix of the prompt but was refused by the earlier rules has nothing
  // to drop, so it is rebuilt.
  const bool rewindable = common > 0 && common < static_cast<std::int64_t>(turn.promptTokens.size()) &&
                          cachedCount - common >= 1 && cache.mainCacheInSync && cache.draftCacheInSync &&
                          cache.cachesTrimmable && !turn.carriesNewMedia && !turn.carriesPreparedMedia &&
                          !turn.carriesAttentionMask && !turn.carriesModelState;
  if (!rewindable) return plain(PromptCacheReuseDecision::Kind::rebuild);
  PromptCacheReuseDecision decision = plain(PromptCacheReuseDecision::Kind::rewind);
  decision.keep = common;
  decision.drop = cachedCount - common;
  return decision;
}

const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& PromptCacheReuseRule::defaultRules() {
  // A function-local static is initialised once, safely across threads.
  static const std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules{
      std::make_shared<ExtendCachedPrefixRule>(), std::make_shared<AppendOnlyMediaRule>(),
      std::make_shared<RewindToCommonPrefixRule>()};
  return rules;
}

PromptCacheReuseDecision reuseDecision(const PromptCacheTurn& turn, const PromptCacheState& cache,
                                       const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& rules) {
  // List order decides. The rewind rule answers for every input, so a rule placed after it would
  // not be asked.
  for (const auto& rule : rules)
    if (auto decision = rule->decision(turn, cache)) return *decision;
  return plain(PromptCacheReuseDecision::Kind::rebuild);
}

}  // namespace LMCommon
