// Building blocks of the mixture-of-experts families whose routers score
// with a sigmoid (or softmax), add a per-expert bias for choosing and may
// limit the choice to the best expert groups (AfMoE, BailingMoe, GLM4 MoE,
// MiniMax, MiMoV2Flash): an attention with the options these families mix
// (one joined query/key/value projection, query/key norms per head or over
// the whole projection, partial or no rotation, a sigmoid output gate,
// value heads of their own width, one sink logit per head), the routed
// expert block with its router and bias under each family's keys and
// optional shared experts, a layer with two or four norms, and a model
// with sliding-window and full-attention layers, each kind masked from the
// cache of its first layer.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/layers/GroupLimitedRouter.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMText {

struct RoutedAttentionLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t heads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDim = 0;
  // The value heads' width; 0 means headDim.
  std::int64_t valueHeadDim = 0;
  bool queryKeyValueBias = false;
  bool outputBias = false;
  // One projection under this key whose output holds the queries, then the
  // keys, then the values; otherwise "q_proj", "k_proj", "v_proj".
  std::optional<std::string> joinedKey;
  std::string outputKey = "o_proj";
  enum class Norms { none, perHead, fullWidth } norms = Norms::none;
  std::string queryNormKey = "q_norm";
  std::string keyNormKey = "k_norm";
  float normEps = 1e-6f;
  // The rotary layer; absent (or returning null) for layers that do not
  // rotate.
  std::function<std::shared_ptr<LMCommon::RoPELayer>()> makeRope;
  // o × sigmoid("gate_proj"(x)) before the output projection.
  bool outputGate = false;
  // One sink logit per query head under "attention_sink_bias".
  bool sinks = false;
};

class RoutedAttention : public arrays::nn::Module {
 public:
  explicit RoutedAttention(const RoutedAttentionLayout& layout);
  std::string typeName() const override { return "RoutedAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  float scale() const { return scale_; }
  bool rotates() const { return rope_ != nullptr; }

 private:
  RoutedAttentionLayout layout_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

// down_proj(silu(gate_proj(x)) × up_proj(x)).
class RoutedDenseMLP : public arrays::nn::Module {
 public:
  RoutedDenseMLP(std::int64_t hiddenSize, std::int64_t intermediateSize, bool bias);
  std::string typeName() const override { return "RoutedDenseMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

struct RoutedExpertsLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t expertSize = 0;
  bool expertBias = false;
  LMCommon::GroupLimitedRouting routing;
  // The router's path below the block: a linear layer ("gate",
  // "router.gate", "gate.gate_proj"), or with routerWeightOnly the module
  // holding its bare "weight" parameter ("gate").
  std::string routerPath = "gate";
  bool routerWeightOnly = false;
  // The choosing bias's dotted path below the block ("expert_bias",
  // "gate.e_score_correction_bias", ...); float32 [experts]. Empty: the
  // router has no bias.
  std::string biasPath = "e_score_correction_bias";
  std::string expertsKey = "switch_mlp";
  // The routed experts' activation in place of silu (the dense and shared
  // feed-forwards keep silu).
  std::optional<LMCommon::SwitchActivation> activation;
  // The router's input is converted to float32 first.
  bool routeInFloat32 = false;
  // The weights are converted to the input's type before the sum (else the
  // sum is taken in float32 and converted to the experts' type).
  bool weightsInInputType = false;
  // "shared_experts" of this width, when present.
  std::optional<std::int64_t> sharedSize;
  bool sharedBias = false;
};

class RoutedExperts : public arrays::nn::Module {
 public:
  explicit RoutedExperts(const RoutedExpertsLayout& layout);
  std::string typeName() const override { return "RoutedExperts"; }
  // The chosen experts [..., k] and their float32 weights for x [..., D].
  std::pair<arrays::Array, arrays::Array> route(const arrays::Array& x) const;
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  // The choosing bias, or an empty handle for none.
  arrays::Array bias() const;
  RoutedExpertsLayout layout_;
};

struct RoutedLayerLayout {
  std::int64_t hiddenSize = 0;
  float normEps = 1e-6f;
  std::string attentionKey = "self_attn";
  std::string feedForwardKey = "mlp";
  RoutedAttentionLayout attention;
  // The routed block, or (absent) a dense MLP of denseSize.
  std::optional<RoutedExpertsLayout> experts;
  std::int64_t denseSize = 0;
  bool denseBias = false;
  // Norms on the attention and feed-forward outputs as well
  // ("post_attention_layernorm" on the attention output, "pre_mlp_layernorm"
  // and "post_mlp_layernorm" around the feed-forward).
  bool sandwichNorms = false;
};

class RoutedDecoderLayer : public arrays::nn::Module {
 public:
  explicit RoutedDecoderLayer(const RoutedLayerLayout& layout);
  std::string typeName() const override { return "RoutedDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const RoutedAttention& attention() const;
  // The routed block, or null for a dense layer.
  const RoutedExperts* experts() const;

 private:
  arrays::Array feedForward(const arrays::Array& x) const;
  RoutedLayerLayout layout_;
};

struct RoutedDecoderLayout {
  std::string family;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  float normEps = 1e-6f;
  std::string embeddingKey = "embed_tokens";
  // The embeddings are multiplied by this.
  std::optional<float> embeddingScale;
  std::vector<RoutedLayerLayout> layers;
  // Per layer, whether it attends within the window (empty: none).
  std::vector<bool> sliding;
  std::int64_t slidingWindow = 0;
  bool tiedHead = false;
  // One entry per cache the model makes.
  std::vector<std::int64_t> kvHeads;
};

// "model" ("<embedding>", "layers", "norm") and "lm_head" unless tied.
class RoutedDecoderModel : public LLMModel,
                           public LMCommon::KVCacheDimensionProvider,
                           public LMCommon::LastPositionLogitsProviding,
                           public arrays::nn::Module {
 public:
  explicit RoutedDecoderModel(const RoutedDecoderLayout& layout);

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V].
  // A shorter cache list throws std::invalid_argument.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The output head over the last position only.
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;
  // With sliding layers, a window cache for each of them and the ordinary
  // cache for the others; throws what the cache factory throws.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return vocabularySize_; }
  const RoutedDecoderLayer& layer(std::size_t i) const;

 private:
  // The final-normed hidden states [B, L, D].
  arrays::Array hidden(const arrays::Array& inputs, Caches* cache) const;
  arrays::Array head(const arrays::Array& h) const;

  std::string family_;
  std::int64_t vocabularySize_;
  std::string embeddingKey_;
  std::optional<float> embeddingScale_;
  std::vector<bool> sliding_;
  std::int64_t slidingWindow_;
  bool tiedHead_;
  std::vector<std::int64_t> kvHeads_;
};

// One layout per layer: `dense`, with `experts` as the feed-forward of the
// layers for which `routes` holds.
std::vector<RoutedLayerLayout> routedLayers(const RoutedLayerLayout& dense, const RoutedExpertsLayout& experts,
                                            std::int64_t layers, const std::function<bool(std::int64_t)>& routes);

// The rotated feature count: factor × head width in float32, truncated;
// refused (ModelFactoryError::invalidConfiguration led by `family`, naming
// `key`) when not finite, outside 2...head width, or odd.
std::int64_t partialRotaryDimensions(float factor, std::int64_t headDim, const std::string& family,
                                     const std::string& key);

}  // namespace LMText
