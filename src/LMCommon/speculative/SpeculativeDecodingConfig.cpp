/*
 * Holds a draft model either as a loaded container or as a loader with a byte count, and gives
 * callers one way to obtain it. The two accessors tell the cases apart without loading anything.
 */
#include <LMCommon/speculative/SpeculativeDecodingConfig.hpp>

#include <algorithm>

namespace LMCommon {

SpeculativeDecodingConfig::SpeculativeDecodingConfig(std::shared_ptr<ModelContainer> draftModel,
                                                     std::int64_t numDraftTokens,
                                                     std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy)
    : source_{DraftModelSource::Loaded{std::move(draftModel)}},
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

// A negative size is stored as 0, which still differs from the nullopt reported for a loaded
// model.
SpeculativeDecodingConfig::SpeculativeDecodingConfig(std::int64_t bytes, std::int64_t numDraftTokens,
                                                     std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy,
                                                     Loader loader)
    : source_{DraftModelSource::Deferred{std::max<std::int64_t>(bytes, 0), std::move(loader)}},
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::preloadedDraftModel() const {
  if (const auto* loaded = source_.loaded()) return loaded->container;
  return nullptr;
}

std::optional<std::int64_t> SpeculativeDecodingConfig::deferredDraftModelBytes() const {
  if (const auto* deferred = source_.deferred()) return deferred->bytes;
  return std::nullopt;
}

// The loader's result is not stored, so each call on a deferred source runs the loader again.
conc::Task<std::shared_ptr<ModelContainer>> SpeculativeDecodingConfig::loadDraftModel() const {
  if (const auto* loaded = source_.loaded()) co_return loaded->container;
  // The copy lives in the coroutine frame and so outlasts the suspension below, whatever happens
  // to this object meanwhile.
  Loader loader = source_.deferred()->loader;
  co_return co_await loader();
}

}  // namespace LMCommon
