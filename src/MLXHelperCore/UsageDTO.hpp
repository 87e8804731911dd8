// Token usage and timing records of a generation, written in the "usage" and
// "timings" members of chat and text completion replies.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <optional>

namespace MLXHelperCore {

class JSONWriter;

// Holds the counts as given: nothing here derives the total from the other two, so whoever fills
// the record keeps them consistent.
struct UsageDTO {
  struct PromptTokensDetails {
    std::int64_t cachedTokens = 0;
    void encode(JSONWriter& w) const;
    bool operator==(const PromptTokensDetails&) const = default;
    std::size_t hash() const { return hashValues(cachedTokens); }
  };

  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t totalTokens = 0;
  // Without a value the JSON has no such member; equality also tells that apart from a present
  // record with 0 cached tokens.
  std::optional<PromptTokensDetails> promptTokensDetails;

  void encode(JSONWriter& w) const;
  bool operator==(const UsageDTO&) const = default;
  std::size_t hash() const { return hashValues(promptTokens, completionTokens, totalTokens, promptTokensDetails); }
};

struct TimingsDTO {
  std::int64_t promptN = 0;
  double promptMs = 0;
  double promptPerSecond = 0;
  std::int64_t predictedN = 0;
  double predictedMs = 0;
  double predictedPerSecond = 0;
  std::int64_t cacheN = 0;
  // Both draft counts are tested separately when written; a present 0 is written, an absent one is
  // not.
  std::optional<std::int64_t> draftN;
  std::optional<std::int64_t> draftNAccepted;

  void encode(JSONWriter& w) const;
  bool operator==(const TimingsDTO&) const = default;
  // A new field joins the defaulted == by itself but has to be added to this list by hand.
  std::size_t hash() const {
    return hashValues(promptN, promptMs, promptPerSecond, predictedN, predictedMs, predictedPerSecond, cacheN, draftN,
                      draftNAccepted);
  }
};

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::UsageDTO);
MLXHELPERCORE_STD_HASH(MLXHelperCore::TimingsDTO);
