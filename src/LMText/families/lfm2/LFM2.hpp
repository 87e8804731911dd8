// The LFM2 text model: per layer either grouped-query attention (with
// query and key norms) or a gated short convolution, each followed by the
// w1/w2/w3 feed-forward, the logits through the embedding matrix. Without
// "full_attn_idxs" or "layer_types" every layer attends.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/lfm2/LFM2Layers.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct LFM2Configuration {
  std::string modelType = "lfm2";
  std::int64_t vocabularySize = 65536;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float normEps = 1e-5f;
  bool convBias = false;
  std::int64_t convLCache = 3;
  std::optional<std::int64_t> blockDim;
  std::optional<std::int64_t> blockFFDim;
  std::int64_t blockMultipleOf = 256;
  float blockFFNDimMultiplier = 1.0f;
  bool blockAutoAdjustFFDim = true;
  std::optional<std::vector<std::int64_t>> fullAttnIdxsGiven;
  std::optional<std::vector<std::string>> layerTypes;
  // "rope_theta" (1e6 when absent), replaced by "rope_parameters"'
  // "rope_theta" when that converts to a number.
  float ropeTheta = 1e6f;
  std::optional<LMCommon::RoPEScalingConfig> ropeParameters;

  // Throws LMCommon::DecodingError for a missing required key or a value of
  // the wrong type.
  static LFM2Configuration decode(const LMCommon::PlainValue& json);

  std::vector<std::int64_t> fullAttnIdxs() const;
  std::int64_t feedForwardInput() const { return blockDim.value_or(hiddenSize); }
  std::int64_t feedForwardWidth() const;
  LFM2LayerSizes layerSizes() const;
  // What validateLFM2Sizes refuses, and block_multiple_of below 1 when
  // auto-adjusting.
  void validate() const;
};

class LFM2Model : public LFM2StackModel {
 public:
  explicit LFM2Model(const LFM2Configuration& configuration);
  std::string typeName() const override { return "LFM2Model"; }

  // Turns [H, 1, K] convolution kernels into [H, K, 1]; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const LFM2Configuration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }

 private:
  LFM2Configuration configuration_;
};

}  // namespace LMText
