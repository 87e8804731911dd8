/*
 * Writes the usage and timing records as JSON objects, member by member in a fixed order, through
 * the caller's JSONWriter; optional members without a value are left out, not written as null.
 */
#include "MLXHelperCore/UsageDTO.hpp"

#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

void UsageDTO::PromptTokensDetails::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("cached_tokens", cachedTokens);
  w.endObject();
}

void UsageDTO::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("prompt_tokens", promptTokens);
  w.member("completion_tokens", completionTokens);
  w.member("total_tokens", totalTokens);
  if (promptTokensDetails) {
    // The key has to come first: the nested encode opens its own object, which becomes this key's
    // value.
    w.key("prompt_tokens_details");
    promptTokensDetails->encode(w);
  }
  w.endObject();
}

void TimingsDTO::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("prompt_n", promptN);
  w.member("prompt_ms", promptMs);
  w.member("prompt_per_second", promptPerSecond);
  w.member("predicted_n", predictedN);
  w.member("predicted_ms", predictedMs);
  w.member("predicted_per_second", predictedPerSecond);
  w.member("cache_n", cacheN);
  if (draftN) w.member("draft_n", *draftN);
  if (draftNAccepted) w.member("draft_n_accepted", *draftNAccepted);
  w.endObject();
}

}  // namespace MLXHelperCore
