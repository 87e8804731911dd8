// The BERT-family text encoders ("bert", "roberta", "xlm-roberta" and
// "distilbert" checkpoints): post-layer-norm transformer encoders with
// learned absolute positions, optional token types, exact-GELU feed-forward
// layers and a tanh pooler over the first token. The layers here are shared
// with the BERT cross-encoder rerankers.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>
#include <LMEmbedders/Layers.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace LMEmbedders {

struct BertConfiguration {
  float layerNormEps = 1e-12f;
  std::int64_t maxTrainedPositions = 2048;
  std::int64_t embedDim = 768;
  std::int64_t numHeads = 12;
  std::int64_t interDim = 3072;
  std::int64_t numLayers = 12;
  std::int64_t typeVocabularySize = 2;
  std::int64_t vocabularySize = 30528;
  std::int64_t maxPositionEmbeddings = 0;
  std::string modelType;
  std::vector<std::string> architectures;
  std::int64_t numLabels = 1;
  std::map<std::int64_t, std::string> idToLabel;
  std::int64_t padTokenID = 0;

  // "model_type" is required; "distilbert" reads its sizes from "dim",
  // "n_heads", "hidden_dim", "n_layers" and has no token types. Throws
  // LMCommon::DecodingError.
  static BertConfiguration decode(const LMCommon::PlainValue& json);
};

class BertEmbedding : public arrays::nn::Module {
 public:
  explicit BertEmbedding(const BertConfiguration& configuration);
  std::string typeName() const override { return "BertEmbedding"; }
  arrays::Array operator()(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                           const std::optional<arrays::Array>& tokenTypeIds) const;

  // Positions counted over real tokens from padTokenID + 1 ("roberta",
  // "xlm-roberta"), else 0, 1, ... .
  arrays::Array positionIds(const arrays::Array& inputs) const;

 private:
  std::int64_t typeVocabularySize_;
  std::int64_t padTokenID_;
  bool usesPaddingAwarePositionIDs_;
};

class BertTransformerBlock : public arrays::nn::Module {
 public:
  explicit BertTransformerBlock(const BertConfiguration& configuration);
  std::string typeName() const override { return "TransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const std::optional<arrays::Array>& mask) const;

 private:
  std::int64_t numHeads_;
};

class BertEncoder : public arrays::nn::Module {
 public:
  explicit BertEncoder(const BertConfiguration& configuration);
  std::string typeName() const override { return "Encoder"; }
  arrays::Array operator()(const arrays::Array& x, const std::optional<arrays::Array>& mask) const;
};

// decoder(ln(silu(dense(h)))).
class BertLMHead : public arrays::nn::Module {
 public:
  explicit BertLMHead(const BertConfiguration& configuration);
  std::string typeName() const override { return "LMHead"; }
  arrays::Array operator()(const arrays::Array& h) const;
};

// The shared encoding: single-row reshape, truncation to `maxPositionEmbeddings`
// with its warning line, embeddings, additive padding mask, blocks. Returns
// the last block's states [batch, tokens, width].
arrays::Array encode(arrays::Array inputs, std::int64_t maxPositionEmbeddings, const BertEmbedding& embedder,
                     const BertEncoder& encoder, std::optional<arrays::Array> positionIds,
                     std::optional<arrays::Array> tokenTypeIds, std::optional<arrays::Array> attentionMask);

// The BERT checkpoint renaming (shared by the rerankers).
LMCommon::WeightMap sanitizeBertWeights(LMCommon::WeightMap weights);

class BertModel : public EmbeddingModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from. With `lmHead` the model has a language-model head instead of
  // the pooler.
  explicit BertModel(const BertConfiguration& configuration, bool lmHead = false);
  std::string typeName() const override { return "BertModel"; }

  std::int64_t vocabularySize() const override { return vocabularySize_; }
  std::optional<std::int64_t> maxPositionEmbeddings() const override;
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using BaseLanguageModel::sanitize;

 private:
  std::int64_t vocabularySize_;
  std::int64_t maxPositions_;
  bool hasLMHead_;
};

class DistilBertModel : public BertModel {
 public:
  explicit DistilBertModel(const BertConfiguration& configuration, bool lmHead = false)
      : BertModel(configuration, lmHead) {}
  std::string typeName() const override { return "DistilBertModel"; }
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using BaseLanguageModel::sanitize;
};

// Refuses sizes no BERT-family model can be built from
// (ModelFactoryError::invalidConfiguration).
void validateBertConfiguration(const BertConfiguration& configuration);

}  // namespace LMEmbedders
