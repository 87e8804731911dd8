/*
 * Builds the session's errors, each with a fixed message chosen by its kind. The factory for a
 * changed KV-cache configuration also attaches the two configurations involved, so a handler can
 * compare them.
 */
#include <LMCommon/session/ChatSessionError.hpp>

namespace LMCommon {

namespace {
std::string describe(ChatSessionError::Kind kind) {
  switch (kind) {
    case ChatSessionError::Kind::kvCacheConfigurationChanged:
      return "KV-cache configuration changed after the session cache was realized. Clear the session or respond() "
             "to rebuild the cache from its retained transcript.";
    case ChatSessionError::Kind::noCacheAvailable:
      return "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).";
    case ChatSessionError::Kind::emptyPreparedInput:
      return "The chat template produced no uncached tokens for generation.";
  }
  // Reached only when the value matches none of the cases; the description is then empty.
  return {};
}
}  // namespace

// Both members come from the parameter, so their declaration order does not matter.
ChatSessionError::ChatSessionError(Kind kind) : kind_(kind), description_(describe(kind)) {}

ChatSessionError ChatSessionError::kvCacheConfigurationChanged(std::optional<KVCacheConfiguration> previous,
                                                               std::optional<KVCacheConfiguration> requested) {
  ChatSessionError error(Kind::kvCacheConfigurationChanged);
  // Either side may be nullopt, as when a plan has no configuration.
  error.previous_ = std::move(previous);
  error.requested_ = std::move(requested);
  return error;
}

}  // namespace LMCommon
