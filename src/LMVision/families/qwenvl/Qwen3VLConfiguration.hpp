// What a Qwen3-VL model folder's config.json says: the text decoder (the
// object "text_config"), the vision tower (the object "vision_config") and
// the top-level token ids. Optional keys are kept as read, so encoding writes
// back exactly the keys that were present; the accessors supply the
// defaults. The vision record is also the "vision_config" of the Qwen3.5 and
// Qwen3-VL MoE folders. A missing required key or a value of the wrong type
// fails decoding with LMCommon::DecodingError naming the key.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Qwen3VLConfiguration {
  struct RoPEScaling {
    std::optional<std::string> type;
    std::optional<bool> mropeInterleaved;
    std::optional<std::vector<std::int64_t>> mropeSection;

    static RoPEScaling decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::optional<std::int64_t> _numKeyValueHeads;
    std::int64_t headDim = 0;
    std::optional<double> _ropeTheta;
    std::int64_t maxPositionEmbeddings = 0;
    std::optional<double> _rmsNormEps;
    std::optional<RoPEScaling> _ropeScaling;
    std::optional<bool> _normTopKProb;
    std::optional<bool> _tieWordEmbeddings;
    std::optional<bool> _attentionBias;
    std::optional<std::string> _hiddenAct;
    std::int64_t vocabSize = 0;

    std::int64_t numKeyValueHeads() const { return _numKeyValueHeads.value_or(numAttentionHeads); }
    double ropeTheta() const { return _ropeTheta.value_or(1000000.0); }
    double rmsNormEps() const { return _rmsNormEps.value_or(1e-6); }
    const std::optional<RoPEScaling>& ropeScaling() const { return _ropeScaling; }
    bool normTopKProb() const { return _normTopKProb.value_or(true); }
    bool tieWordEmbeddings() const { return _tieWordEmbeddings.value_or(true); }
    bool attentionBias() const { return _attentionBias.value_or(false); }
    std::string hiddenAct() const { return _hiddenAct.value_or("silu"); }
    // The rotary split between time, height and width; [24, 20, 20] unless
    // "rope_scaling" names one.
    std::vector<std::int64_t> mropeSection() const;

    static TextConfiguration decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  struct VisionConfiguration {
    std::string modelType;
    std::int64_t depth = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t outHiddenSize = 0;
    std::int64_t numHeads = 0;
    std::int64_t patchSize = 0;
    std::int64_t spatialMergeSize = 0;
    std::int64_t temporalPatchSize = 0;
    std::int64_t numPositionEmbeddings = 0;
    std::optional<std::int64_t> _inChannels;
    std::optional<std::string> _hiddenAct;
    std::optional<std::vector<std::int64_t>> _deepstackVisualIndexes;

    std::int64_t inChannels() const { return _inChannels.value_or(3); }
    std::string hiddenAct() const { return _hiddenAct.value_or("gelu_pytorch_tanh"); }
    std::vector<std::int64_t> deepstackVisualIndexes() const {
      return _deepstackVisualIndexes.value_or(std::vector<std::int64_t>{});
    }

    static VisionConfiguration decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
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
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t ignoreIndex() const { return _ignoreIndex.value_or(-100); }
  std::int64_t imageTokenId() const { return _imageTokenId.value_or(151655); }
  std::int64_t videoTokenId() const { return _videoTokenId.value_or(151656); }
  // The placeholder ids the model looks for: the index keys, else the id keys.
  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(imageTokenId()); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(videoTokenId()); }
  std::int64_t visionStartTokenId() const { return _visionStartTokenId.value_or(151652); }
  std::int64_t visionEndTokenId() const { return _visionEndTokenId.value_or(151653); }
  std::int64_t visionTokenId() const { return _visionTokenId.value_or(151654); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabSize); }
  const std::optional<std::vector<std::int64_t>>& eosTokenId() const { return _eosTokenId; }

  // The whole config.json object.
  static Qwen3VLConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
};

}  // namespace LMVision
