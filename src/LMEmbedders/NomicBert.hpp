// The Nomic BERT encoder ("nomic_bert"): a post-layer-norm BERT-style encoder
// with one fused query-key-value projection per layer, rotary positions on a
// fraction of each head (optionally with dynamic NTK scaling of the base), a
// learned position table only when the rotation leaves part of the head
// unrotated, and a gated SiLU feed-forward layer whose width is rounded up
// to a multiple of 256.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>
#include <LMEmbedders/Layers.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>

namespace LMEmbedders {

struct NomicBertConfiguration {
  float layerNormEps = 1e-12f;
  std::int64_t maxTrainedPositions = 2048;
  bool mlpFc1Bias = false;
  bool mlpFc2Bias = false;
  bool qkvProjBias = false;
  std::int64_t embedDim = 768;
  std::int64_t numHeads = 12;
  std::int64_t MLPDim = 3072;
  std::int64_t numLayers = 12;
  float rotaryEmbBase = 1000.0f;
  float rotaryEmbFraction = 1.0f;
  bool rotaryEmbInterleaved = false;
  std::optional<float> rotaryEmbScaleBase;
  std::optional<float> rotaryScalingFactor;
  std::int64_t typeVocabularySize = 2;
  std::int64_t vocabularySize = 30528;
  std::int64_t maxPositionEmbeddings = 0;

  // No key is required; a present key of the wrong type throws
  // LMCommon::DecodingError.
  static NomicBertConfiguration decode(const LMCommon::PlainValue& json);

  std::int64_t headDim() const { return numHeads > 0 ? embedDim / numHeads : 0; }
  // The rotated features of each head: fraction × head width, truncated.
  std::int64_t rotaryEmbDim() const;
  // MLPDim rounded up to a multiple of 256.
  std::int64_t feedForwardWidth() const { return (MLPDim + 255) / 256 * 256; }
};

// Rotary embedding whose base grows with the sequence once it passes the
// maximum position count; positions are multiplied by `scale`.
class DynamicNTKScalingRoPE : public arrays::nn::Module {
 public:
  DynamicNTKScalingRoPE(int dims, std::optional<std::int64_t> maxPositionEmbeddings, bool traditional, float base,
                        float scale)
      : dims(dims), maxPositionEmbeddings(maxPositionEmbeddings), traditional(traditional), base(base), scale(scale) {}
  std::string typeName() const override { return "DynamicNTKScalingRoPE"; }
  // x [batch, heads, positions, >= dims].
  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const;

  int dims;
  std::optional<std::int64_t> maxPositionEmbeddings;
  bool traditional;
  float base;
  float scale;
};

class NomicBertModel : public EmbeddingModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit NomicBertModel(const NomicBertConfiguration& configuration, bool pooler = false, bool lmHead = false);
  std::string typeName() const override { return "NomicBertModel"; }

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
  bool hasPooler_;
  bool hasLMHead_;
};

}  // namespace LMEmbedders
