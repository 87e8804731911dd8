/*
 * Builds the error for a warm prompt cache that cannot be continued, and runs the check that
 * raises it. warmContinuationState() finds the rule that fails and calls one of the two factories.
 * Both go through the private constructor, where describe() words the message from the kind, so
 * text and kind stay in step.
 */
#include <LMCommon/cache/ContinuationStateError.hpp>

#include <utility>

namespace LMCommon {

namespace {

std::string describe(ContinuationStateError::Kind kind, const std::string& model, const std::string& key) {
  if (kind == ContinuationStateError::Kind::missingState)
    return model + " cannot continue a warm prompt cache without the model state key '" + key +
           "'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
           "ChatSession(_:promptCache:); a file saved without model state must be rebuilt.";
  return model +
         " cannot continue a warm prompt cache for more than one batch row. Continue each row with its own cache "
         "and state.";
}

}  // namespace

// The base class is initialised before the members, so describe() has read model and key before
// they are moved away.
ContinuationStateError::ContinuationStateError(Kind kind, std::string model, std::string key)
    : std::runtime_error(describe(kind, model, key)), kind_(kind), model_(std::move(model)), key_(std::move(key)) {}

ContinuationStateError ContinuationStateError::missingState(const std::string& model, const std::string& key) {
  return ContinuationStateError(Kind::missingState, model, key);
}

ContinuationStateError ContinuationStateError::unsupportedBatchContinuation(const std::string& model) {
  return ContinuationStateError(Kind::unsupportedBatchContinuation, model, "");
}

std::optional<arrays::Array> warmContinuationState(const std::string& model, const LMOutput::Key<arrays::Array>& key,
                                                   std::int64_t batchRows, std::int64_t cacheOffset,
                                                   const std::optional<LMOutput::State>& state) {
  // This test comes first so that a cold start passes with any batch size: 4 rows at offset 0
  // return nothing, while 4 rows at offset 7 throw.
  if (cacheOffset <= 0) return std::nullopt;
  if (batchRows > 1) throw ContinuationStateError::unsupportedBatchContinuation(model);
  std::optional<arrays::Array> stored = state ? state->get(key) : std::nullopt;
  if (!stored) throw ContinuationStateError::missingState(model, key.id);
  return stored;
}

}  // namespace LMCommon
