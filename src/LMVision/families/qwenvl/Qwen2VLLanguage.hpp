// The text decoder of the Qwen2-VL and Qwen2.5-VL models: a Qwen2 decoder
// whose rotary embedding can take three position streams per token
// (temporal, height, width). Positions come, in order, from the call, from
// the model state's position entry (which the call consumes), or from the
// cache offset plus the state's rotary delta; without any of them the plain
// rotary embedding runs at the cache offset. One implementation serves both
// families; they differ in their state keys and the MLP bias switch.
#pragma once

#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision::Qwen2VLLanguage {

// The family's two model-state entries.
struct StateKeys {
  // [3, B, L] int32 positions of the whole prompt; the next forward removes it.
  LMCommon::LMOutput::Key<arrays::Array> positionIds;
  // [B] int32 rotary deltas; kept for every later step.
  LMCommon::LMOutput::Key<arrays::Array> ropeDeltas;

  static StateKeys qwen2VL() {
    return {LMCommon::LMOutput::Key<arrays::Array>("qwen2vl.positionIds"),
            LMCommon::LMOutput::Key<arrays::Array>("qwen2vl.ropeDeltas")};
  }
  static StateKeys qwen25VL() {
    return {LMCommon::LMOutput::Key<arrays::Array>("qwen25vl.positionIds"),
            LMCommon::LMOutput::Key<arrays::Array>("qwen25vl.ropeDeltas")};
  }
};

// The text part's fields both families share.
struct TextSettings {
  std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0;
  std::int64_t vocabularySize = 0;
  float rmsNormEps = 1e-6f, ropeTheta = 1000000.0f;
  bool ropeTraditional = false, tieWordEmbeddings = true;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;

  static TextSettings of(const Qwen2VLConfiguration::TextConfiguration& c);
  static TextSettings of(const Qwen25VLConfiguration::TextConfiguration& c);
};

class Attention : public arrays::nn::Module {
 public:
  explicit Attention(const TextSettings& settings);
  std::string typeName() const override { return "Attention"; }

  // x [B, L, hidden]; positionIds [3, B, L] or absent (plain rotary at the
  // cache offset).
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const std::optional<arrays::Array>& positionIds) const;
  // (cos, sin), each [B, L, D]: the first mrope_section[0] frequencies follow
  // the temporal stream, the next [1] the height stream, the next [2] the
  // width stream, any beyond the temporal stream; the half-width table
  // repeats once after itself.
  std::pair<arrays::Array, arrays::Array> multimodalRotaryEmbedding(const arrays::Array& positionIds) const;

  const std::vector<std::int64_t>& mropeSection() const { return mropeSection_; }

 private:
  std::int64_t heads_, kvHeads_, headDim_;
  float scale_;
  std::vector<std::int64_t> mropeSection_;
  arrays::Array invFreq_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

// down(silu(gate(x)) * up(x)).
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class DecoderLayer : public arrays::nn::Module {
 public:
  explicit DecoderLayer(const TextSettings& settings);
  std::string typeName() const override { return "DecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const std::optional<arrays::Array>& positionIds) const;
};

// "embed_tokens", "layers", "norm".
class DecoderModel : public arrays::nn::Module {
 public:
  explicit DecoderModel(const TextSettings& settings);
  std::string typeName() const override { return "Qwen2Model"; }
  // Token ids [B, L] or embeddings [B, L, hidden] (one of the two) ->
  // final-normed hidden states [B, L, hidden].
  arrays::Array operator()(const std::optional<arrays::Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                           const std::optional<arrays::Array>& inputEmbedding,
                           const std::optional<arrays::Array>& positionIds) const;
  // Token ids -> their embeddings (plain or quantised table).
  arrays::Array embed(const arrays::Array& ids) const;
};

class LanguageModel : public arrays::nn::Module {
 public:
  LanguageModel(const TextSettings& settings, StateKeys keys);
  std::string typeName() const override { return "LanguageModel"; }

  LMCommon::LMOutput operator()(const std::optional<arrays::Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                                std::optional<LMCommon::LMOutput::State> state,
                                const std::optional<arrays::Array>& inputEmbedding,
                                const std::optional<arrays::Array>& positionIds) const;

  const DecoderModel& model() const;
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }
  const StateKeys& stateKeys() const { return keys_; }

 private:
  StateKeys keys_;
  bool tieWordEmbeddings_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMVision::Qwen2VLLanguage
