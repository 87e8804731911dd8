// The BERT-family cross-encoders that a "ForSequenceClassification"
// architecture selects: the shared BERT encoder with a classification head
// whose logits score a query-document pair. As embedding models they answer
// with the encoder's states (and, for the BERT layout, the pooled first
// token).
#pragma once

#include <LMEmbedders/Bert.hpp>
#include <LMEmbedders/EncoderReranker.hpp>

namespace LMEmbedders {

// The scoring set-up both classes derive from their configuration: the pair
// encoder and the model's own token limit by model type, the pad id, and the
// score policy (a sigmoid of a single label, else the softmax probability of
// the first label that reads as positive, else none).
EncoderRerankerModelConfiguration encoderRerankerConfiguration(const BertConfiguration& configuration);

// The RoBERTa / XLM-RoBERTa layout: "classifier" with "dense" and
// "out_proj" over the first token, no pooler.
class BertRerankerModel : public RerankerModel {
 public:
  explicit BertRerankerModel(const BertConfiguration& configuration);
  std::string typeName() const override { return "BertRerankerModel"; }

  std::int64_t vocabularySize() const override { return vocabularySize_; }
  std::optional<std::int64_t> maxPositionEmbeddings() const override;
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;
  // [batch, numLabels]: out_proj(tanh(dense(h[:, 0, :]))).
  arrays::Array rerankerLogits(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                               const std::optional<arrays::Array>& tokenTypeIds,
                               const std::optional<arrays::Array>& attentionMask) const override;
  EncoderRerankerModelConfiguration rerankerConfiguration() const override { return rerankerConfiguration_; }
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override {
    return sanitizeBertWeights(std::move(weights));
  }
  using BaseLanguageModel::sanitize;

 private:
  arrays::Array encoded(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                        const std::optional<arrays::Array>& tokenTypeIds,
                        const std::optional<arrays::Array>& attentionMask) const;
  std::int64_t vocabularySize_;
  std::int64_t maxPositions_;
  EncoderRerankerModelConfiguration rerankerConfiguration_;
};

// BERT's layout: "pooler" then a single linear "classifier".
class BertSequenceClassificationRerankerModel : public RerankerModel {
 public:
  explicit BertSequenceClassificationRerankerModel(const BertConfiguration& configuration);
  std::string typeName() const override { return "BertSequenceClassificationRerankerModel"; }

  std::int64_t vocabularySize() const override { return vocabularySize_; }
  std::optional<std::int64_t> maxPositionEmbeddings() const override;
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;
  // [batch, numLabels]: classifier(pooledFirstToken(h)).
  arrays::Array rerankerLogits(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                               const std::optional<arrays::Array>& tokenTypeIds,
                               const std::optional<arrays::Array>& attentionMask) const override;
  EncoderRerankerModelConfiguration rerankerConfiguration() const override { return rerankerConfiguration_; }
  // tanh(pooler(states[:, 0, :])).
  arrays::Array pooledFirstToken(const arrays::Array& states) const;
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override {
    return sanitizeBertWeights(std::move(weights));
  }
  using BaseLanguageModel::sanitize;

 private:
  arrays::Array encoded(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                        const std::optional<arrays::Array>& tokenTypeIds,
                        const std::optional<arrays::Array>& attentionMask) const;
  std::int64_t vocabularySize_;
  std::int64_t maxPositions_;
  EncoderRerankerModelConfiguration rerankerConfiguration_;
};

}  // namespace LMEmbedders
