// The decoder of the latent-attention families (DeepseekV2, DeepseekV3,
// GLM4 MoE Lite): pre-norm layers of latent attention and a feed-forward
// that is a dense gated MLP or the routed expert block of the routed
// mixture-of-experts families; "model" ("embed_tokens", "layers", "norm")
// and a separate "lm_head".
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/latent/LatentAttention.hpp>
#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct LatentLayerLayout {
  std::int64_t hiddenSize = 0;
  float normEps = 1e-6f;
  LatentAttentionLayout attention;
  // The routed block, or (absent) a dense MLP of denseSize.
  std::optional<RoutedExpertsLayout> experts;
  std::int64_t denseSize = 0;
};

class LatentDecoderLayer : public arrays::nn::Module {
 public:
  explicit LatentDecoderLayer(const LatentLayerLayout& layout);
  std::string typeName() const override { return "LatentDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LatentAttention& attention() const;
  // The routed block, or null for a dense layer.
  const RoutedExperts* experts() const;

 private:
  bool routed_;
};

struct LatentDecoderLayout {
  std::string family;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  float normEps = 1e-6f;
  std::vector<LatentLayerLayout> layers;
  // One entry per cache the model makes.
  std::vector<std::int64_t> kvHeads;
};

class LatentDecoderModel : public LLMModel,
                           public LMCommon::KVCacheDimensionProvider,
                           public LMCommon::LastPositionLogitsProviding,
                           public arrays::nn::Module {
 public:
  explicit LatentDecoderModel(const LatentDecoderLayout& layout);

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V].
  // A shorter cache list throws std::invalid_argument.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const LatentDecoderLayer& layer(std::size_t i) const;

 private:
  arrays::Array hidden(const arrays::Array& inputs, Caches* cache) const;

  std::string family_;
  std::vector<std::int64_t> kvHeads_;
};

// The whole layout: every layer with `attention`, the layers `routes` marks
// with `experts` and the others with a dense MLP of `denseSize`, norms at
// `normEps`, and one cache per layer of `kvHeads` heads.
LatentDecoderLayout latentDecoderLayout(const std::string& family, std::int64_t vocabularySize, std::int64_t hiddenSize,
                                        float normEps, const LatentAttentionLayout& attention, std::int64_t denseSize,
                                        const std::vector<bool>& routes, const RoutedExpertsLayout& experts,
                                        std::int64_t kvHeads);

// The layer kinds of the three families: layer i routes when experts are
// configured, i ≥ first_k_dense_replace and i mod moe_layer_freq = 0.
// A frequency of 0 that a layer reaches is refused naming "moe_layer_freq"
// (ModelFactoryError::invalidConfiguration led by `family`).
std::vector<bool> latentRoutedLayers(const std::string& family, std::int64_t layers, bool experts,
                                     std::int64_t firstDense, std::int64_t frequency);

// Refuses, naming the key, the sizes no latent attention can be built from
// (ModelFactoryError::invalidConfiguration led by `family`): a negative
// layer count, a vocabulary, widths, heads or latent ranks below 1, and an
// odd rotary width.
void validateLatentSizes(const std::string& family, std::int64_t vocabulary, std::int64_t layers,
                         const LatentAttentionLayout& attention, std::int64_t intermediateSize);

// Drops every entry whose name holds "rotary_emb.inv_freq", wherever it
// stands (the rotary tables are computed, never loaded).
LMCommon::WeightMap dropAnyRotaryFrequencies(LMCommon::WeightMap weights);

}  // namespace LMText
