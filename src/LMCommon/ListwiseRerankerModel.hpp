// Models that score all documents of a query from one marked token sequence.
// A language model adopts it beside its language-model interface; the
// listwise scorer finds it by asking the loaded model.
#pragma once

#include <LMCommon/RerankRequest.hpp>

#include <cstdint>
#include <vector>

namespace LMCommon {

class ListwiseRerankerModel {
 public:
  virtual ~ListwiseRerankerModel() = default;
  // One score per document, in the order of the document markers; throws
  // RerankerError.
  virtual std::vector<double> listwiseScores(const RerankerInput& input, std::int64_t documentCount) = 0;
};

}  // namespace LMCommon
