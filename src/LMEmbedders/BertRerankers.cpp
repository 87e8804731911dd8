#include <LMEmbedders/BertRerankers.hpp>

#include <LMCommon/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMEmbedders {

using arrays::Array;

namespace {

std::optional<std::int64_t> positiveLimit(std::int64_t limit) {
  return limit > 0 ? std::optional<std::int64_t>(limit) : std::nullopt;
}

void requireLabels(const BertConfiguration& c) {
  if (c.numLabels < 1 || c.numLabels > (std::int64_t{1} << 31))
    throw LMCommon::ModelFactoryError::invalidConfiguration("BertConfiguration: num_labels must be between 1 and 2^31");
}

Array firstToken(const Array& h) { return arrays::squeeze(arrays::sliceAxis(h, 1, 0, 1), 1); }

class SequenceClassificationHead : public arrays::nn::Module {
 public:
  SequenceClassificationHead(std::int64_t width, std::int64_t labels) {
    setChild("dense", std::make_shared<arrays::nn::Linear>(width, width, true));
    setChild("out_proj", std::make_shared<arrays::nn::Linear>(width, labels, true));
  }
  std::string typeName() const override { return "SequenceClassificationHead"; }
};

}  // namespace

BertRerankerModel::BertRerankerModel(const BertConfiguration& c)
    : vocabularySize_(c.vocabularySize), maxPositions_(c.maxPositionEmbeddings) {
  validateBertConfiguration(c);
  requireLabels(c);
  setChild("embeddings", std::make_shared<BertEmbedding>(c));
  setChild("encoder", std::make_shared<BertEncoder>(c));
  setChild("classifier", std::make_shared<SequenceClassificationHead>(c.embedDim, c.numLabels));
}

std::optional<std::int64_t> BertRerankerModel::maxPositionEmbeddings() const { return positiveLimit(maxPositions_); }

Array BertRerankerModel::encoded(const Array& inputs, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const {
  return encode(inputs, maxPositions_, static_cast<const BertEmbedding&>(*child("embeddings")),
                static_cast<const BertEncoder&>(*child("encoder")), positionIds, tokenTypeIds, attentionMask);
}

EmbeddingModelOutput BertRerankerModel::callAsFunction(const Array& inputs, const std::optional<Array>& positionIds,
                                                       const std::optional<Array>& tokenTypeIds,
                                                       const std::optional<Array>& attentionMask) {
  return {encoded(inputs, positionIds, tokenTypeIds, attentionMask), std::nullopt};
}

Array BertRerankerModel::rerankerLogits(const Array& inputs, const std::optional<Array>& positionIds,
                                        const std::optional<Array>& tokenTypeIds,
                                        const std::optional<Array>& attentionMask) const {
  const auto& head = *child("classifier");
  const Array h = encoded(inputs, positionIds, tokenTypeIds, attentionMask);
  return applyLinear(head, "out_proj", arrays::tanh(applyLinear(head, "dense", firstToken(h))));
}

BertSequenceClassificationRerankerModel::BertSequenceClassificationRerankerModel(const BertConfiguration& c)
    : vocabularySize_(c.vocabularySize), maxPositions_(c.maxPositionEmbeddings) {
  validateBertConfiguration(c);
  requireLabels(c);
  setChild("embeddings", std::make_shared<BertEmbedding>(c));
  setChild("encoder", std::make_shared<BertEncoder>(c));
  setChild("pooler", std::make_shared<arrays::nn::Linear>(c.embedDim, c.embedDim, true));
  setChild("classifier", std::make_shared<arrays::nn::Linear>(c.embedDim, c.numLabels, true));
}

std::optional<std::int64_t> BertSequenceClassificationRerankerModel::maxPositionEmbeddings() const {
  return positiveLimit(maxPositions_);
}

Array BertSequenceClassificationRerankerModel::encoded(const Array& inputs, const std::optional<Array>& positionIds,
                                                       const std::optional<Array>& tokenTypeIds,
                                                       const std::optional<Array>& attentionMask) const {
  return encode(inputs, maxPositions_, static_cast<const BertEmbedding&>(*child("embeddings")),
                static_cast<const BertEncoder&>(*child("encoder")), positionIds, tokenTypeIds, attentionMask);
}

Array BertSequenceClassificationRerankerModel::pooledFirstToken(const Array& states) const {
  return arrays::tanh(applyLinear(*this, "pooler", firstToken(states)));
}

EmbeddingModelOutput BertSequenceClassificationRerankerModel::callAsFunction(
    const Array& inputs, const std::optional<Array>& positionIds, const std::optional<Array>& tokenTypeIds,
    const std::optional<Array>& attentionMask) {
  const Array h = encoded(inputs, positionIds, tokenTypeIds, attentionMask);
  return {h, pooledFirstToken(h)};
}

Array BertSequenceClassificationRerankerModel::rerankerLogits(const Array& inputs,
                                                              const std::optional<Array>& positionIds,
                                                              const std::optional<Array>& tokenTypeIds,
                                                              const std::optional<Array>& attentionMask) const {
  return applyLinear(*this, "classifier", pooledFirstToken(encoded(inputs, positionIds, tokenTypeIds, attentionMask)));
}

}  // namespace LMEmbedders
