// Encoder cross-encoders: a query and a document read as one input pair, one
// row of label logits per pair. RerankerModel is what such a model exposes;
// rerankScores runs a request on a loaded model's container: encode each
// pair, sort and batch the pairs by length, pad each batch, run the model and
// turn each logit row into a score by the model's score policy.
#pragma once

#include <LMEmbedders/EmbedderModelContainer.hpp>
#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/rerank/RerankRequest.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace LMEmbedders {

// How one row of L logits becomes a score.
struct EncoderRerankerScorePolicy {
  using ScalarTransform = LMCommon::RerankerScoreTransform;

  // The only logit; L must be 1.
  struct SingleLogit {
    ScalarTransform transform;
    friend bool operator==(const SingleLogit&, const SingleLogit&) = default;
  };
  // The logit at `index`.
  struct ClassLogit {
    std::int64_t index;
    ScalarTransform transform;
    friend bool operator==(const ClassLogit&, const ClassLogit&) = default;
  };
  // logit[positive] - logit[negative].
  struct BinaryMargin {
    std::int64_t positive;
    std::int64_t negative;
    ScalarTransform transform;
    friend bool operator==(const BinaryMargin&, const BinaryMargin&) = default;
  };
  // The softmax probability of `classIndex` over the row.
  struct SoftmaxProbability {
    std::int64_t classIndex;
    friend bool operator==(const SoftmaxProbability&, const SoftmaxProbability&) = default;
  };

  std::variant<SingleLogit, ClassLogit, BinaryMargin, SoftmaxProbability> value;

  static EncoderRerankerScorePolicy singleLogit(ScalarTransform t) { return {SingleLogit{t}}; }
  static EncoderRerankerScorePolicy classLogit(std::int64_t index, ScalarTransform t) { return {ClassLogit{index, t}}; }
  static EncoderRerankerScorePolicy binaryMargin(std::int64_t positive, std::int64_t negative, ScalarTransform t) {
    return {BinaryMargin{positive, negative, t}};
  }
  static EncoderRerankerScorePolicy softmaxProbability(std::int64_t classIndex) {
    return {SoftmaxProbability{classIndex}};
  }
  friend bool operator==(const EncoderRerankerScorePolicy&, const EncoderRerankerScorePolicy&) = default;

  // The score of one row; `index` names the document in a nonFiniteScore
  // failure of the softmax.
  double score(const std::vector<double>& row, std::int64_t index) const;
};

struct EncoderRerankerModelConfiguration {
  enum class InputKind { bert, xlmRoberta };

  InputKind inputKind;
  std::int64_t padTokenID;
  // The model's own limit on the tokens of one pair.
  std::optional<std::int64_t> maxInputTokens;
  // None when the positive class is unknown: such a model cannot score.
  std::optional<EncoderRerankerScorePolicy> scorePolicy;
  LMCommon::RerankScoreKind scoreKind;
};

class RerankerModel : public EmbeddingModel {
 public:
  virtual EncoderRerankerModelConfiguration rerankerConfiguration() const = 0;
  // Token ids, token types and mask [batch, width] -> logits [batch, labels].
  virtual arrays::Array rerankerLogits(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                       const std::optional<arrays::Array>& tokenTypeIds,
                                       const std::optional<arrays::Array>& attentionMask) const = 0;
};

// The score kind of the loaded model, or none when it is no reranker or has
// no score policy.
conc::Task<std::optional<LMCommon::RerankScoreKind>> rerankScoreKind(EmbedderModelContainer& container);

// One score per document, in document order. prefillStepSize is not used.
conc::Task<std::vector<double>> rerankScores(EmbedderModelContainer& container, std::string query,
                                             std::vector<std::string> documents,
                                             LMCommon::RerankExecutionOptions options);

// The padded arrays of one batch of encoded pairs.
struct EncoderRerankerBatch {
  arrays::Array tokenIds;
  arrays::Array attentionMask;
  std::optional<arrays::Array> tokenTypeIds;
};
EncoderRerankerBatch makeEncoderRerankerBatch(const std::vector<const LMCommon::RerankerInput*>& inputs,
                                              std::int64_t padTokenID);

}  // namespace LMEmbedders
