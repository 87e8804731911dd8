/*
 * Measures how far the prompt and the cached tokens agree from the start, and turns that length
 * into a cold start, a rebuild or a rewind.
 */
#include <LMCommon/RewindToCommonPrefixRule.hpp>

namespace LMCommon {

std::optional<PromptCacheReuseDecision> RewindToCommonPrefixRule::decision(const PromptCacheTurn& turn,
                                                                           const PromptCacheState& cache) const {
  using Kind = PromptCacheReuseDecision::Kind;
  PromptCacheReuseDecision decision;
  if (cache.processedTokenCount == 0) {
    decision.kind = Kind::coldStart;
    return decision;
  }
  const auto& prompt = turn.promptTokens;
  const auto& cached = cache.cachedTokens;
  std::size_t common = 0;
  while (common < prompt.size() && common < cached.size() && prompt[common] == cached[common]) ++common;

  // Both sides must run past the shared part. Prompt {1,2,3,4} against cache {1,2,9} gives common
  // 2, so keep is 2 and drop is 1. A prompt wholly contained in the cache rebuilds, as nothing
  // would be left to prefill.
  bool rewinds = common > 0 && common < prompt.size() && cached.size() > common && cache.mainCacheInSync &&
                 cache.draftCacheInSync && cache.cachesTrimmable && !turn.carriesNewMedia &&
                 !turn.carriesPreparedMedia && !turn.carriesAttentionMask && !turn.carriesModelState;
  if (!rewinds) {
    decision.kind = Kind::rebuild;
    return decision;
  }
  decision.kind = Kind::rewind;
  decision.keep = static_cast<std::int64_t>(common);
  decision.drop = static_cast<std::int64_t>(cached.size() - common);
  return decision;
}

}  // namespace LMCommon
