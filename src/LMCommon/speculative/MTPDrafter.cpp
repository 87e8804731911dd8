/*
 * Holds the default hooks of a stateful drafter: preparing does nothing, and committing a block
 * removes the rejected proposals from the drafter's own caches.
 */
#include <LMCommon/speculative/MTPDrafter.hpp>

#include <LMCommon/cache/PromptCacheTrim.hpp>

namespace LMCommon {

void StatefulMTPDrafterModel::prepareDrafterState(LanguageModel&, const arrays::Array&, const arrays::Array&,
                                                  const arrays::Array&, const std::optional<arrays::Array>&,
                                                  MTPDrafterState&, const LogitSampler&) {}

void StatefulMTPDrafterModel::commitDrafterState(LanguageModel&, const arrays::Array&, const arrays::Array& draftTokens,
                                                 std::int64_t acceptedCount, const arrays::Array&,
                                                 const std::optional<arrays::Array>&, MTPDrafterState& state,
                                                 const LogitSampler&) {
  // With 4 drafted tokens and 1 accepted, 3 positions are trimmed; when the whole draft was
  // accepted the difference is 0 and the caches stay as they are.
  const std::int64_t rejected = draftTokens.dim(-1) - acceptedCount;
  if (rejected >= 1) trimPromptCache(state.cache, rejected);
}

}  // namespace LMCommon
