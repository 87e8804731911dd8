// The text decoder of Qwen3-VL (also built on by Qwen3-VL MoE): grouped-query
// attention with RMS norms on queries and keys, a SiLU-gated MLP, and a
// rotary embedding whose frequencies are dealt out between the time, height
// and width positions in an interleaved pattern. Its forward pass adds the
// tower's deepstack rows into the hidden states of its first layers at the
// visual positions, and keeps the rope deltas of the prompt in the model
// state so decoding steps continue from the right position.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision::Qwen3VLLanguage {

// [B] int32: the largest position of the prompt + 1 - its length.
inline LMCommon::LMOutput::Key<arrays::Array> ropeDeltasKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("qwen35vl.ropeDeltas");
}

// The ids the position walk looks for and the tower's merge size.
struct VisionTokens {
  std::int64_t image = 0, video = 0, visionStart = 0, spatialMergeSize = 1;
};

class RotaryEmbedding {
 public:
  // Frequencies 1 / base^(2k / headDim); frequency k follows the height axis
  // for k = 1, 4, 7, ... below 3 * section[1], the width axis for
  // k = 2, 5, 8, ... below 3 * section[2], the time axis otherwise.
  RotaryEmbedding(std::int64_t headDim, double base, const std::vector<std::int64_t>& section);
  // positions [3, B, L] (or [B, L], used on all three axes) -> (cos, sin),
  // each [B, L, headDim] in `dtype`.
  std::pair<arrays::Array, arrays::Array> operator()(const arrays::Array& positions, arrays::Dtype dtype) const;
  // The axis (0, 1, 2) each of the headDim / 2 frequencies follows.
  const std::vector<int>& axes() const { return axes_; }

 private:
  arrays::Array invFreq_;
  std::vector<int> axes_;
  arrays::Array masks_;  // [3, 1, 1, headDim / 2]: 1 where a frequency follows the axis
};

class Attention : public arrays::nn::Module {
 public:
  explicit Attention(const Qwen3VLConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "Attention"; }
  // x [B, L, D]; without positions the plain positions from the cache offset.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const std::optional<arrays::Array>& positions) const;

 private:
  std::int64_t heads_, kvHeads_, headDim_;
  float scale_;
  RotaryEmbedding rotary_;
};

// down(silu(gate(x)) * up(x)), no biases.
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class DecoderLayer : public arrays::nn::Module {
 public:
  explicit DecoderLayer(const Qwen3VLConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "DecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const std::optional<arrays::Array>& positions) const;
};

// "embed_tokens", "layers", "norm".
class Model : public arrays::nn::Module {
 public:
  explicit Model(const Qwen3VLConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "Model"; }
  arrays::Array embed(const arrays::Array& ids) const;
};

// Rows to add after the first layers: deepstack array i after layer i, at
// the sequence positions `positions` (local to the hidden states run).
struct Deepstack {
  std::vector<std::int64_t> positions;
  std::vector<arrays::Array> rows;
};

class LanguageModel : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no decoder can
  // be built from (no vocabulary, no heads, a rotary section of fewer than
  // three entries).
  LanguageModel(const Qwen3VLConfiguration::TextConfiguration& text, VisionTokens tokens);
  std::string typeName() const override { return "LanguageModel"; }

  struct Call {
    std::optional<arrays::Array> inputIds;         // [B, L]
    std::optional<arrays::Array> inputEmbeddings;  // [B, L, D]
    std::optional<arrays::Array> mask;
    std::optional<arrays::Array> positionIds;  // [3, B, L] or [B, L]
    Deepstack deepstack;
    // Whether pixel values came with the call (new pictures drop the deltas).
    bool pixelValues = false;
    std::optional<std::vector<LMCommon::THW>> imageGrids, videoGrids;
  };
  // Logits [B, L, vocab] and the state with the deltas the positions used.
  // Throws std::invalid_argument with neither ids nor embeddings.
  LMCommon::LMOutput operator()(const Call& call, LMCommon::LanguageModel::Caches* cache,
                                std::optional<LMCommon::LMOutput::State> state) const;

  // The decoder layers over h (with the layer mask for h and the caches), the
  // deepstack rows added after the first layers, the final norm and the head.
  arrays::Array logits(arrays::Array h, LMCommon::LanguageModel::Caches* cache,
                       const std::optional<arrays::Array>& positions, const Deepstack& deepstack) const;

  const Model& model() const;
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }
  const VisionTokens& visionTokens() const { return tokens_; }

 private:
  VisionTokens tokens_;
  bool tied_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMVision::Qwen3VLLanguage
