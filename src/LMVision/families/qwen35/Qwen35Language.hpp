// The text side of the Qwen3.5 vision-language models: the hybrid decoder
// of the text models (gated delta-net and gated attention layers, dense or
// routed feed-forward), run over given input embeddings with the attention
// layers rotated by three-stream positions (time, height, width) whose
// frequencies are interleaved over a quarter of each head. The forward keeps
// the prompt's positions and rope deltas in the model state, continues
// decoding from the deltas, and hands a drafter its hidden states, the first
// attention layer's keys and values and the deltas when asked.
#pragma once

#include <LMVision/families/qwen35/Qwen35Configuration.hpp>
#include <LMVision/families/qwenvl/Qwen3VLLanguage.hpp>

#include <LMText/families/hybrid/Qwen35.hpp>

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <optional>
#include <vector>

namespace LMVision::Qwen35Language {

// [B] int32: how far a row's next position lies from its token count.
inline LMCommon::LMOutput::Key<arrays::Array> ropeDeltasKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("qwen35.ropeDeltas");
}
// [3, B, L] int32: the positions of the whole prompt.
inline LMCommon::LMOutput::Key<arrays::Array> precomputedPositionIdsKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("qwen35.precomputedPositionIds");
}

// Rotates the first `rotary` channels of each head by the angles of the
// given positions; the other channels pass unchanged.
class MultimodalRotation : public LMText::Qwen35AttentionRotation {
 public:
  // positions [3, B, L] (or [B, L], used for all three streams).
  MultimodalRotation(const Qwen3VLLanguage::RotaryEmbedding& rotary, const arrays::Array& positions,
                     arrays::Dtype dtype);
  arrays::Array rotate(const arrays::Array& x) const override;

 private:
  arrays::Array cos_, sin_;  // [B, 1, L, rotary]
};

struct Call {
  arrays::Array tokens;  // [B, L] or [L]
  std::optional<arrays::Array> inputEmbeddings;
  std::optional<arrays::Array> textMask;
  std::optional<arrays::Array> positionIds;
  // Whether pixel values came with the call (they drop the stored positions).
  bool pixelValues = false;
  std::optional<std::vector<LMCommon::THW>> imageGrids, videoGrids;
};

// The forward over the decoder the vision-language model owns.
class LanguageModel {
 public:
  LanguageModel(LMText::Qwen35TextModel& text, const Qwen35Configuration& configuration);

  // Logits [B, L, vocab] and the state: positions from the call, else from
  // the stored deltas past a cached prefix, else a slice of the stored
  // prompt positions, else computed from the tokens (and stored).
  LMCommon::LMOutput operator()(const Call& call, LMCommon::LanguageModel::Caches* cache,
                                std::optional<LMCommon::LMOutput::State> state) const;

  // The offset of the first full-attention layer's cache (0 without one).
  std::int64_t fullAttentionOffset(const LMCommon::LanguageModel::Caches* cache) const;
  arrays::Array embed(const arrays::Array& ids) const { return text_.inner().embed(ids); }

 private:
  LMText::Qwen35TextModel& text_;
  const Qwen35Configuration& configuration_;
  Qwen3VLLanguage::RotaryEmbedding rotary_;
};

}  // namespace LMVision::Qwen35Language
