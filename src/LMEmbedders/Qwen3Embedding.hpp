// The decoder-only Qwen3 transformer used as an embedding model: the final
// hidden states of every token, no output head, pooled by default at each
// row's last real token. Its blocks are those of the Qwen3 text model; the
// forward pass adds the padding mask to the causal one.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/dense/Qwen3.hpp>

namespace LMEmbedders {

// The same record, keys and defaults as the text model's.
using Qwen3Configuration = LMText::Qwen3Configuration;

class Qwen3ModelInner : public LMText::DenseModelInner {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "Qwen3ModelInner"; }
  // Final-normed states [B, L, hidden]. With a mask and at least two
  // positions, a query sees only earlier real tokens and itself.
  arrays::Array forward(const arrays::Array& inputs, const std::optional<arrays::Array>& attentionMask) const;
};

class Qwen3Model : public EmbeddingModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes or rotary
  // settings no model can be built from.
  explicit Qwen3Model(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "Qwen3Model"; }

  std::int64_t vocabularySize() const override { return configuration_.vocabularySize; }
  std::optional<PoolingStrategy> poolingStrategy() const override { return PoolingStrategy::last; }
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }
  const Qwen3Configuration& configuration() const { return configuration_; }

  // Position and token type ids are ignored; positions start at 0.
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;

  // Drops rotary frequencies and "lm_head" weights; every other key gets the
  // prefix "model." unless it has it already.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using BaseLanguageModel::sanitize;

 private:
  Qwen3Configuration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMEmbedders
