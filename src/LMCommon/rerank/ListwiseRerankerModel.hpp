// Models that score every document of one marked token sequence in a single
// forward pass. A model class adopts this beside LanguageModel; the reranking
// service finds it on a loaded model with dynamic_cast.
#pragma once

#include <LMCommon/rerank/RerankerInput.hpp>

#include <cstdint>
#include <vector>

namespace LMCommon {

class ListwiseRerankerModel {
 public:
  virtual ~ListwiseRerankerModel() = default;
  // One score per document, in the order of the document markers in the
  // sequence. Throws RerankerError.
  virtual std::vector<double> listwiseScores(const RerankerInput& input, std::int64_t documentCount) = 0;
};

}  // namespace LMCommon
