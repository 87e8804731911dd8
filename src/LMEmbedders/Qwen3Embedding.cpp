/*
 * Builds a decoder stack from a checked layout, runs it without a cache and returns the normed
 * hidden states of all positions. The outer model holds the stack as its child "model", so weight
 * keys need that prefix and sanitize supplies it. A padding mask passes through callAsFunction
 * into forward, which merges it with the causal mask once and shares the result among the blocks.
 */
#include <LMEmbedders/Qwen3Embedding.hpp>

#include <LMEmbedders/Layers.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMEmbedders {

using arrays::Array;

namespace {

// Called from the base-class initialiser, so both checks run before the base class receives the
// layout.
LMText::DenseDecoderLayout embeddingLayout(const Qwen3Configuration& configuration) {
  configuration.validate();
  LMText::DenseDecoderLayout layout = configuration.layout();
  // The rotary embedding takes no maximum position count here.
  layout.makeRope = [head = configuration.resolvedHeadDimensions(), base = configuration.ropeTheta,
                     scaling = configuration.ropeScaling] {
    return LMCommon::initializeRope(static_cast<int>(head), base, false, scaling, std::nullopt);
  };
  layout.validate("Qwen3Configuration");
  return layout;
}

}  // namespace

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& configuration)
    : DenseModelInner(embeddingLayout(configuration)) {}

Array Qwen3ModelInner::forward(const Array& inputs, const std::optional<Array>& attentionMask) const {
  Array h = applyEmbedding(*this, "embed_tokens", inputs);
  const std::int64_t length = h.dim(1);
  LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, nullptr, std::nullopt, false);
  if (attentionMask && length >= 2) {
    const Array causal = LMCommon::createCausalMask(length, 0);
    // [B, L] becomes [B, 1, 1, L], which broadcasts over heads and query positions.
    const Array padding =
        arrays::reshape(attentionMask->astype(arrays::Dtype::Bool), {attentionMask->dim(0), 1, 1, -1});
    mask = LMCommon::AttentionMaskMode::array(arrays::logicalAnd(causal, padding));
  }
  for (const auto& block : layers()) h = static_cast<const LMText::DenseTransformerBlock&>(*block)(h, mask, nullptr);
  return static_cast<const LMText::RMSNorm&>(*child("norm"))(h);
}

// kvHeads_ is filled before the inner model validates the configuration, so a negative layer count
// is clamped to zero instead of becoming a huge vector size.
Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : configuration_(configuration),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.hiddenLayers)), configuration.kvHeads) {
  setChild("model", std::make_shared<Qwen3ModelInner>(configuration));
}

EmbeddingModelOutput Qwen3Model::callAsFunction(const Array& inputs, const std::optional<Array>&,
                                                const std::optional<Array>&,
                                                const std::optional<Array>& attentionMask) {
  return {static_cast<const Qwen3ModelInner&>(*child("model")).forward(inputs, attentionMask), std::nullopt};
}

LMCommon::WeightMap Qwen3Model::sanitize(LMCommon::WeightMap weights) const {
  LMCommon::WeightMap result;
  for (auto& [key, value] : weights) {
    if (key.find("self_attn.rotary_emb.inv_freq") != std::string::npos || key.find("lm_head") != std::string::npos)
      continue;
    // "norm.weight" becomes "model.norm.weight"; if both spellings occur, the one visited later
    // wins.
    result.insert_or_assign(key.rfind("model.", 0) == 0 ? key : "model." + key, std::move(value));
  }
  return result;
}

}  // namespace LMEmbedders
