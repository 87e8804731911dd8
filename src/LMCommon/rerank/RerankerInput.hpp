// One tokenised input of a reranking model, as the input processors build it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace LMCommon {

// The token ids of the two marker tokens a listwise input carries: the one
// after the query and the one after each document.
struct RerankerMarkerTokenIds {
  std::int64_t query = 0;
  std::int64_t document = 0;
  friend bool operator==(const RerankerMarkerTokenIds&, const RerankerMarkerTokenIds&) = default;
};

struct RerankerInput {
  std::vector<std::int64_t> tokenIds;
  // Same length as tokenIds when present.
  std::optional<std::vector<std::int64_t>> tokenTypeIds;
  // Set only for listwise models.
  std::optional<RerankerMarkerTokenIds> markerTokenIds;
  friend bool operator==(const RerankerInput&, const RerankerInput&) = default;
};

}  // namespace LMCommon
