/*
 * Builds two rerankers on the shared BERT encoder and derives from the configuration how their
 * logits become a score. Both constructors compute the scoring set-up first, then check sizes and
 * label count, and then create the children. Scoring encodes the pair, takes the first token's
 * state and maps it to one logit per label; the two classes differ in the layers used for that
 * last step. The logits are returned raw, and the score policy in the set-up says how to read
 * them.
 */
#include <LMEmbedders/BertRerankers.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/text/UnicodeCase.hpp>

#include <arrays/Arrays.hpp>

#include <set>
#include <string>

namespace LMEmbedders {

using arrays::Array;

namespace {

// Zero and negative limits mean that the configuration gives none.
std::optional<std::int64_t> positiveLimit(std::int64_t limit) {
  return limit > 0 ? std::optional<std::int64_t>(limit) : std::nullopt;
}

// The label count becomes the classifier's output width. validateBertConfiguration does not look
// at it, so both constructors call this as well before creating layers.
void requireLabels(const BertConfiguration& c) {
  if (c.numLabels < 1 || c.numLabels > (std::int64_t{1} << 31))
    throw LMCommon::ModelFactoryError::invalidConfiguration("BertConfiguration: num_labels must be between 1 and 2^31");
}

// Goes from [batch, tokens, width] to [batch, width]; the sequence must hold at least one token.
Array firstToken(const Array& h) { return arrays::squeeze(arrays::sliceAxis(h, 1, 0, 1), 1); }

// Holds the two layers under the "classifier" name so that keys such as "classifier.dense.weight"
// find them. It has no call operator: rerankerLogits applies the layers itself.
class SequenceClassificationHead : public arrays::nn::Module {
 public:
  SequenceClassificationHead(std::int64_t width, std::int64_t labels) {
    setChild("dense", std::make_shared<arrays::nn::Linear>(width, width, true));
    setChild("out_proj", std::make_shared<arrays::nn::Linear>(width, labels, true));
  }
  std::string typeName() const override { return "SequenceClassificationHead"; }
};

}  // namespace

// Runs in the constructors' member initialisers, before the sizes are checked, and builds no
// layers.
EncoderRerankerModelConfiguration encoderRerankerConfiguration(const BertConfiguration& c) {
  const bool roberta = c.modelType == "roberta" || c.modelType == "xlm-roberta";
  EncoderRerankerModelConfiguration configuration{roberta ? EncoderRerankerModelConfiguration::InputKind::xlmRoberta
                                                          : EncoderRerankerModelConfiguration::InputKind::bert,
                                                  c.padTokenID, std::nullopt, std::nullopt,
                                                  LMCommon::RerankScoreKind::normalizedRelevance};
  // RoBERTa's positions start after the pad id.
  if (c.maxPositionEmbeddings > 0)
    configuration.maxInputTokens = roberta ? c.maxPositionEmbeddings - c.padTokenID - 1 : c.maxPositionEmbeddings;
  // A single label is scored whatever its name; label texts matter just for several labels.
  if (c.numLabels == 1) {
    configuration.scorePolicy = EncoderRerankerScorePolicy::singleLogit(LMCommon::RerankerScoreTransform::sigmoid);
  } else {
    // Entries are in lower case without separators because labels are normalised before the
    // lookup: "LABEL_1" is looked up as "label1". The whole text must match, so "not_entailment"
    // does not count as positive. With 0 "contradiction", 1 "entailment", 2 "neutral" the policy
    // is the softmax probability of index 1; with no match none is set.
    static const std::set<std::string> positive{"entailment", "label1", "positive", "relevant",
                                                "relevance",  "true",   "yes"};
    // The map walks its indices in ascending order, so the lowest positive
    // index wins.
    for (const auto& [index, label] : c.idToLabel)
      if (positive.count(LMCommon::lettersAndNumbers(LMCommon::lowercased(label)))) {
        configuration.scorePolicy = EncoderRerankerScorePolicy::softmaxProbability(index);
        break;
      }
  }
  return configuration;
}

BertRerankerModel::BertRerankerModel(const BertConfiguration& c)
    : vocabularySize_(c.vocabularySize),
      maxPositions_(c.maxPositionEmbeddings),
      rerankerConfiguration_(encoderRerankerConfiguration(c)) {
  validateBertConfiguration(c);
  requireLabels(c);
  setChild("embeddings", std::make_shared<BertEmbedding>(c));
  setChild("encoder", std::make_shared<BertEncoder>(c));
  setChild("classifier", std::make_shared<SequenceClassificationHead>(c.embedDim, c.numLabels));
}

std::optional<std::int64_t> BertRerankerModel::maxPositionEmbeddings() const { return positiveLimit(maxPositions_); }

// Both public calls go through here, so states and logits come from the same truncation and
// padding mask. The casts rely on the child types the constructor set.
Array BertRerankerModel::encoded(const Array& inputs, const std::optional<Array>& positionIds,
                                 const std::optional<Array>& tokenTypeIds,
                                 const std::optional<Array>& attentionMask) const {
  return encode(inputs, maxPositions_, static_cast<const BertEmbedding&>(*child("embeddings")),
                static_cast<const BertEncoder&>(*child("encoder")), positionIds, tokenTypeIds, attentionMask);
}

EmbeddingModelOutput BertRerankerModel::callAsFunction(const Array& inputs, const std::optional<Array>& positionIds,
                                                       const std::optional<Array>& tokenTypeIds,
                                                       const std::optional<Array>& attentionMask) {
  // This layout has no pooler, so the pooled result stays empty.
  return {encoded(inputs, positionIds, tokenTypeIds, attentionMask), std::nullopt};
}

Array BertRerankerModel::rerankerLogits(const Array& inputs, const std::optional<Array>& positionIds,
                                        const std::optional<Array>& tokenTypeIds,
                                        const std::optional<Array>& attentionMask) const {
  const auto& head = *child("classifier");
  const Array h = encoded(inputs, positionIds, tokenTypeIds, attentionMask);
  // The layers are looked up in the "classifier" child, not in the model itself. Two pairs with
  // three labels give a [2, 3] result.
  return applyLinear(head, "out_proj", arrays::tanh(applyLinear(head, "dense", firstToken(h))));
}

BertSequenceClassificationRerankerModel::BertSequenceClassificationRerankerModel(const BertConfiguration& c)
    : vocabularySize_(c.vocabularySize),
      maxPositions_(c.maxPositionEmbeddings),
      rerankerConfiguration_(encoderRerankerConfiguration(c)) {
  validateBertConfiguration(c);
  requireLabels(c);
  setChild("embeddings", std::make_shared<BertEmbedding>(c));
  setChild("encoder", std::make_shared<BertEncoder>(c));
  // The pooler is a direct child here because the renaming turns "bert.pooler.dense.weight" into
  // "pooler.weight".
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

// Shared by the embedding and the scoring call, so both use the same pooled vector. It expects
// encoder states that still have their token axis.
Array BertSequenceClassificationRerankerModel::pooledFirstToken(const Array& states) const {
  return arrays::tanh(applyLinear(*this, "pooler", firstToken(states)));
}

EmbeddingModelOutput BertSequenceClassificationRerankerModel::callAsFunction(
    const Array& inputs, const std::optional<Array>& positionIds, const std::optional<Array>& tokenTypeIds,
    const std::optional<Array>& attentionMask) {
  // The states are kept so that the encoder runs once for both results.
  const Array h = encoded(inputs, positionIds, tokenTypeIds, attentionMask);
  return {h, pooledFirstToken(h)};
}

Array BertSequenceClassificationRerankerModel::rerankerLogits(const Array& inputs,
                                                              const std::optional<Array>& positionIds,
                                                              const std::optional<Array>& tokenTypeIds,
                                                              const std::optional<Array>& attentionMask) const {
  // The pooler's tanh has already been applied, so one linear layer is enough to reach the label
  // logits.
  return applyLinear(*this, "classifier", pooledFirstToken(encoded(inputs, positionIds, tokenTypeIds, attentionMask)));
}

}  // namespace LMEmbedders
