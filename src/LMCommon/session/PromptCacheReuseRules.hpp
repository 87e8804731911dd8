// The three general prompt-cache reuse rules (keep a cache whose tokens the
// new prompt extends, append only new media, rewind to the longest common
// prefix) and the choice of a decision from a list of rules.
#pragma once

#include <LMCommon/session/PromptCacheReuse.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace LMCommon {

// Extends a cache, in sync everywhere, whose tokens are a strict prefix of
// the prompt when the turn brings no new media and no attention mask.
struct ExtendCachedPrefixRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;
};

// Appends new media after a cache, in sync everywhere, whose tokens are a
// strict prefix of the prompt, when the model can split its prepared input
// and no draft model runs.
struct AppendOnlyMediaRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;
};

// Always answers: a cold start when nothing was processed, a rewind to the
// longest common prefix when the caches allow it, else a rebuild.
struct RewindToCommonPrefixRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;
};

// The first decision of the rules in list order; rebuild when none answers.
PromptCacheReuseDecision reuseDecision(const PromptCacheTurn& turn, const PromptCacheState& cache,
                                       const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& rules);

}  // namespace LMCommon
