// The reuse rule for a turn whose prompt shares a beginning with the cached
// tokens and then departs from them (an edited or regenerated reply): keep
// the shared beginning, trim the rest of the cache, prefill the remainder.
// It always gives a decision: nothing cached, start over, or rewind.
#pragma once

#include <LMCommon/PromptCacheReuse.hpp>

namespace LMCommon {

class RewindToCommonPrefixRule : public PromptCacheReuseRule {
 public:
  // coldStart when the model's cache holds nothing; rewind keeping the
  // common prefix when the prompt and the cache both run past it, the cache
  // is in step and trimmable and the turn brings no media, mask or state;
  // rebuild otherwise.
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;
};

}  // namespace LMCommon
