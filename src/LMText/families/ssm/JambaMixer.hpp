// The Jamba configuration and its first-generation Mamba mixer: an input
// projection split into the convolution input and the gate, a causal
// depthwise convolution over the last K − 1 inputs, SiLU, a projection to
// the step sizes (rank R) and the per-position B and C (each RMS-normed),
// and the selective scan h_t = exp(Δ_t·A)·h_{t−1} + Δ_t·u_t·B_t,
// y_t = h_t·C_t + D·u_t, run position by position; the gate and the output
// projection close it. A MambaCache keeps the convolution history in slot 0
// and the state [B, inner, state] in slot 1.
#pragma once

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct JambaConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  std::int64_t attnLayerOffset = 0;
  std::int64_t attnLayerPeriod = 0;
  // Read and kept; the layer stack does not follow them.
  std::int64_t expertLayerOffset = 0;
  std::int64_t expertLayerPeriod = 0;
  std::int64_t mambaDConv = 0;
  std::int64_t mambaDState = 0;
  std::int64_t mambaExpand = 0;
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerTok = 0;
  float rmsNormEps = 1e-6f;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t vocabSize = 0;
  // ⌈hidden size / 16⌉ when absent.
  std::int64_t mambaDtRank = 0;
  bool mambaProjBias = false;
  bool mambaConvBias = true;
  // Absent: derived from the attention period and offset.
  std::optional<std::vector<std::string>> layersBlockType;
  bool tieWordEmbeddings = true;

  // Throws LMCommon::DecodingError for a missing required key or a value of
  // the wrong type.
  static JambaConfiguration decode(const LMCommon::PlainValue& json);

  // The block type of every layer: the explicit list as it stands, else
  // "attention" where i mod attn_layer_period equals attn_layer_offset and
  // "mamba" elsewhere.
  std::vector<std::string> blockTypes() const;
  std::int64_t innerSize() const { return hiddenSize * mambaExpand; }
  // With two or more experts every feed-forward is an expert block.
  bool sparse() const { return numExperts >= 2; }

  // Refuses, as ModelFactoryError::invalidConfiguration naming the key:
  // attn_layer_period 0 with a derived list, a negative or huge layer
  // count, a hidden size, heads, vocabulary, expansion or step rank below 1,
  // mamba_d_state below 1, mamba_d_conv below 2, heads the key/value heads
  // do not divide, k outside 1...experts, sizes that overflow, and a layer
  // list without an attention layer or without a Mamba layer.
  void validate() const;
};

// "in_proj", "conv1d" (weight [I, K, 1], bias when mamba_conv_bias),
// "x_proj", "dt_proj", "A_log" [I, N], "D" [I], "out_proj", "dt_layernorm",
// "b_layernorm", "c_layernorm".
class JambaMambaMixer : public arrays::nn::Module {
 public:
  explicit JambaMambaMixer(const JambaConfiguration& configuration);
  std::string typeName() const override { return "JambaMambaMixer"; }

  // x [B, T, H] → [B, T, H]. With a cache both slots are read and replaced,
  // the cache advanced by T and its offset moved by T.
  arrays::Array operator()(const arrays::Array& x, LMCommon::MambaCache* cache) const;

  struct Sequence {
    arrays::Array output;            // [B, T, H]
    arrays::Array convolutionState;  // [B, K − 1, I]
    arrays::Array state;             // [B, I, N]
  };
  Sequence processSequence(const arrays::Array& x, const std::optional<arrays::Array>& convolutionState,
                           const std::optional<arrays::Array>& state) const;
  // u [B, T, I] and A [I, N] → (y [B, T, I], the state after the last
  // position).
  std::pair<arrays::Array, arrays::Array> selectiveScan(const arrays::Array& u, const arrays::Array& A,
                                                        const std::optional<arrays::Array>& state) const;

 private:
  std::int64_t inner_, stateSize_, kernel_, rank_;
};

}  // namespace LMText
