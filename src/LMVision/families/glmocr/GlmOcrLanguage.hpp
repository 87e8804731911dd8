// The text decoder of GLM-OCR: rotary positions from three streams
// (temporal, height, width) applied to interleaved feature pairs over the
// first partial_rotary_factor × head_dim features of each head, norms before
// and after each sub-block, and a fused gate/up MLP. Positions come, in
// order, from the call, from the prompt's stored position table when it
// covers the call, from the cache offset plus the stored rotary delta, or
// are the plain cache offsets in all three streams.
#pragma once

#include <LMVision/families/glmocr/GlmOcrConfiguration.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision::GlmOcrLanguage {

// The two model-state entries the family carries between calls.
inline LMCommon::LMOutput::Key<arrays::Array> precomputedPositionIdsKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("glmocr.precomputedPositionIds");
}
inline LMCommon::LMOutput::Key<arrays::Array> ropeDeltasKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("glmocr.ropeDeltas");
}

// No weights: the inverse frequencies and where the streams change.
class RotaryEmbedding {
 public:
  explicit RotaryEmbedding(const GlmOcrConfiguration::TextConfiguration& text);
  // positionIds [3, B, L] int -> (cos, sin), each [B, L, dim] in x's type.
  std::pair<arrays::Array, arrays::Array> operator()(const arrays::Array& x, const arrays::Array& positionIds) const;

  // Running sums of the sections without the last one.
  const std::vector<std::int64_t>& splitIndices() const { return splitIndices_; }
  std::int64_t dimensions() const { return dimensions_; }

 private:
  std::int64_t dimensions_;
  std::vector<std::int64_t> splitIndices_;
  arrays::Array invFreq_;
};

// q [B, H, L, D], k [B, Hkv, L, D]; cos and sin [B, L, dim]: each pair
// (2j, 2j + 1) of the first dim features turns by angle j; the rest pass.
std::pair<arrays::Array, arrays::Array> applyMultimodalRotaryEmbedding(const arrays::Array& q, const arrays::Array& k,
                                                                       const arrays::Array& cos,
                                                                       const arrays::Array& sin);

class Attention : public arrays::nn::Module {
 public:
  explicit Attention(const GlmOcrConfiguration::TextConfiguration& text);
  std::string typeName() const override { return "Attention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const arrays::Array& cos, const arrays::Array& sin) const;

 private:
  std::int64_t heads_, kvHeads_, headDim_;
  float scale_;
};

// down(silu(gate) × up) with gate and up the two halves of "gate_up_proj".
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t hidden, std::int64_t intermediate);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class DecoderLayer : public arrays::nn::Module {
 public:
  explicit DecoderLayer(const GlmOcrConfiguration::TextConfiguration& text);
  std::string typeName() const override { return "GlmOcrDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const arrays::Array& cos, const arrays::Array& sin) const;
};

// "embed_tokens", "layers", "norm".
class TextModel : public arrays::nn::Module {
 public:
  explicit TextModel(const GlmOcrConfiguration::TextConfiguration& text);
  std::string typeName() const override { return "GlmOcrTextModel"; }
  // Token ids [B, L] or embeddings [B, L, hidden]; positionIds [3, B, L]
  // or absent (the cache offsets in all three streams).
  arrays::Array operator()(const std::optional<arrays::Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                           const std::optional<arrays::Array>& inputEmbedding,
                           const std::optional<arrays::Array>& positionIds) const;
  arrays::Array embed(const arrays::Array& ids) const;
  const RotaryEmbedding& rotary() const { return rotary_; }

 private:
  RotaryEmbedding rotary_;
};

class LanguageModel : public arrays::nn::Module {
 public:
  explicit LanguageModel(const GlmOcrConfiguration::TextConfiguration& text);
  std::string typeName() const override { return "LanguageModel"; }

  // The state comes back as given (a new empty one when absent).
  LMCommon::LMOutput operator()(const std::optional<arrays::Array>& inputs, LMCommon::LanguageModel::Caches* cache,
                                std::optional<LMCommon::LMOutput::State> state,
                                const std::optional<arrays::Array>& inputEmbedding,
                                const std::optional<arrays::Array>& positionIds) const;
  // The head (or the tied embedding table) over final hidden states.
  arrays::Array logits(const arrays::Array& hidden) const;

  const TextModel& model() const;
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }

 private:
  bool tieWordEmbeddings_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMVision::GlmOcrLanguage
