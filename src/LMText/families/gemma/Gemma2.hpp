// The Gemma 2 text model: Gemma's blocks (embeddings scaled by √hidden_size
// in their element type, offset RMS norms, bias-free projections, a gated
// feed-forward with the GELU the configuration names, the embedding as the
// head) laid out with sandwich norms on both the input and the output of
// attention and feed-forward, attention scores soft-capped before the
// softmax, soft-capped logits, and a query scale from
// "query_pre_attn_scalar". Layers attend over the whole context or, as the
// checkpoints have it, over the last "sliding_window" positions: the layers
// "layer_types" calls "sliding_attention", else (when a window is given) the
// even-numbered ones, whose caches may rotate.
#pragma once

#include <LMText/families/gemma/Gemma.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// Gemma's keys ("model_type" not read) and the caps, the query scalar and
// the window keys.
struct Gemma2Configuration : GemmaConfiguration {
  float attnLogitSoftcapping = 0;
  float finalLogitSoftcapping = 0;
  float queryPreAttnScalar = 0;
  std::optional<std::int64_t> slidingWindow;
  std::optional<std::vector<std::string>> layerTypes;

  // Throws LMCommon::DecodingError for a missing or mistyped key (the caps
  // and "query_pre_attn_scalar" are required).
  static Gemma2Configuration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from (a vocabulary below 1 and no
  // key/value head among them), a window of no positions for sliding layers,
  // a "layer_types" list shorter than the layers and an activation the family
  // does not have with ModelFactoryError::invalidConfiguration.
  void validate() const;
  GemmaLayout layout() const;

  bool isSlidingLayer(std::int64_t layer) const;
  // The window of the sliding layers: "sliding_window", else 4096 (the
  // checkpoints' window) when only "layer_types" names sliding layers.
  std::int64_t resolvedSlidingWindow() const { return slidingWindow.value_or(4096); }
};

class Gemma2Model : public GemmaModel {
 public:
  explicit Gemma2Model(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2Model"; }

  // No tool-call format of its own.
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return std::nullopt; }
  // Sliding layers get caches of their window, which may rotate.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
};

}  // namespace LMText
