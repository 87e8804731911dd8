// What a Qwen3-VL MoE folder's config.json says ("qwen3_vl_moe"): the text
// decoder with its experts under "text_config", every key of which has a
// default, the Qwen3-VL tower under "vision_config", and the top-level token
// ids, kept as read with their defaults supplied by the accessors. A missing
// "text_config", "vision_config" or "model_type", or a value of the wrong
// type, fails decoding with LMCommon::DecodingError naming the key; sizes no
// decoder can be built from are refused by validate().
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Qwen3VLMoEConfiguration {
  struct TextConfiguration {
    std::string modelType;
    std::int64_t numHiddenLayers = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numAttentionHeads = 1;
    std::int64_t numExperts = 0;
    std::int64_t numExpertsPerTok = 0;
    std::int64_t decoderSparseStep = 1;
    std::vector<std::int64_t> mlpOnlyLayers;
    std::int64_t moeIntermediateSize = 0;
    double rmsNormEps = 1e-6;
    std::int64_t vocabSize = 0;
    std::optional<std::int64_t> _numKeyValueHeads;
    // max(1, hidden_size / max(1, num_attention_heads)) when absent.
    std::int64_t headDim = 1;
    double ropeTheta = 1000000;
    std::int64_t maxPositionEmbeddings = 32768;
    std::optional<Qwen3VLConfiguration::RoPEScaling> _ropeScaling;
    bool normTopKProb = true;
    bool tieWordEmbeddings = false;
    bool attentionBias = false;
    std::string hiddenAct = "silu";

    std::int64_t numKeyValueHeads() const { return _numKeyValueHeads.value_or(numAttentionHeads); }
    // Layer i runs routed experts unless it is listed in mlp_only_layers,
    // when there are experts and i + 1 is a multiple of decoder_sparse_step.
    bool isSparseLayer(std::int64_t layer) const;
    // The same decoder as a dense Qwen3-VL text record, for the attention
    // and the dense MLP.
    Qwen3VLConfiguration::TextConfiguration dense() const;

    static TextConfiguration decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  TextConfiguration textConfiguration;
  Qwen3VLConfiguration::VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> _ignoreIndex;
  std::optional<std::int64_t> _imageTokenId;
  std::optional<std::int64_t> _videoTokenId;
  std::optional<std::int64_t> _imageTokenIndex;
  std::optional<std::int64_t> _videoTokenIndex;
  std::optional<std::int64_t> _visionStartTokenId;
  std::optional<std::int64_t> _visionEndTokenId;
  std::optional<std::int64_t> _visionTokenId;
  std::optional<std::int64_t> _vocabSize;
  // One id or a list, kept as a list.
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t ignoreIndex() const { return _ignoreIndex.value_or(-100); }
  std::int64_t imageTokenId() const { return _imageTokenId.value_or(151655); }
  std::int64_t videoTokenId() const { return _videoTokenId.value_or(151656); }
  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(imageTokenId()); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(videoTokenId()); }
  std::int64_t visionStartTokenId() const { return _visionStartTokenId.value_or(151652); }
  std::int64_t visionEndTokenId() const { return _visionEndTokenId.value_or(151653); }
  std::int64_t visionTokenId() const { return _visionTokenId.value_or(151654); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabSize); }
  const std::optional<std::vector<std::int64_t>>& eosTokenId() const { return _eosTokenId; }

  static Qwen3VLMoEConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration, led by
  // "Qwen3VLMoEConfiguration.text_config", for a vocabulary below 1 (an
  // absent one included), a negative layer count, a decoder_sparse_step of
  // 0 with experts, and other sizes no decoder can be built from.
  void validate() const;
};

}  // namespace LMVision
