// Building blocks of the decoder families whose layers differ from the shared
// dense decoder in more than biases: configurable attention (a custom softmax
// scale, per-head norms before or after the rotation under the family's own
// keys, one packed query/key/value projection), three feed-forward forms
// (gated SiLU, one fused gate-and-up projection, an ungated XIELU pair), three
// residual arrangements (pre-norm, a norm on each branch output as well, one
// shared norm feeding attention and feed-forward in parallel), layer norms
// with bias, and a model with optional embedding and logit multipliers and
// its own weight keys for the embedding and the output head.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/LayerNorm.hpp>
#include <LMText/LLMModel.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// Runs the norm (RMSNorm or LayerNorm) stored under `name`.
arrays::Array normChild(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& x);

// Where the query and key norms act: over each head before or after the
// rotation, or over the whole query and key projections before the split
// into heads (norms of width heads x head size).
enum class HeadNorms { none, beforeRotation, afterRotation, fullWidthBeforeSplit };

struct FamilyAttentionLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDimensions = 0;
  float scale = 1.0f;
  bool queryKeyValueBias = false;
  bool outputBias = false;
  // One projection "wqkv" whose rows hold, for each key/value head, its
  // group of query heads, then the key head, then the value head; the output
  // projection is "wo". Otherwise "q_proj", "k_proj", "v_proj", "o_proj".
  bool packedProjection = false;
  HeadNorms headNorms = HeadNorms::none;
  std::string queryNormKey = "q_norm";
  std::string keyNormKey = "k_norm";
  float normEps = 1e-6f;
  std::function<std::shared_ptr<LMCommon::RoPELayer>()> makeRope;
  // One projection under this key whose output is the queries, then the
  // keys, then the values (not packed per head).
  std::optional<std::string> joinedProjectionKey;
  std::string outputKey = "o_proj";
  // An RMS norm "norm" of this width (eps normEps) on the layer's input.
  std::optional<std::int64_t> inputNormWidth;
  // The four projections are ternary BitLinear layers.
  bool ternary = false;
  // An RMS norm "attn_sub_norm" of this width (eps normEps) on the
  // attention output before the output projection.
  std::optional<std::int64_t> outputSubNormWidth;
};

class FamilyAttention : public arrays::nn::Module {
 public:
  explicit FamilyAttention(const FamilyAttentionLayout& layout);
  std::string typeName() const override { return "FamilyAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LMCommon::RoPELayer& rope() const { return *rope_; }
  float scale() const { return scale_; }

 private:
  // Queries, keys and values [B, heads, L, D] before any norm or rotation.
  std::vector<arrays::Array> project(const arrays::Array& x) const;

  std::int64_t attentionHeads_;
  std::int64_t kvHeads_;
  std::int64_t headDimensions_;
  bool packed_;
  std::optional<std::string> joinedKey_;
  std::string outputKey_;
  bool inputNorm_;
  bool outputSubNorm_;
  HeadNorms headNorms_;
  std::string queryNormKey_;
  std::string keyNormKey_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

// The trainable piecewise activation: for x > 0, softplus(alpha_p) x^2 +
// beta x; elsewhere a_n (exp(min(x, eps)) - 1) - a_n x + beta x with a_n =
// beta + softplus(alpha_n). Parameters "alpha_p", "alpha_n" ([1]), "beta"
// and "eps" (scalars).
class XIELU : public arrays::nn::Module {
 public:
  XIELU();
  std::string typeName() const override { return "XIELU"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

enum class FeedForwardForm {
  // down(silu(gate(x)) * up(x)).
  gated,
  // "gate_up_proj" then "down_proj": the first half of the fused output is
  // the gate, the second half the up projection.
  fusedGateUp,
  // "down_proj"(XIELU "act_fn"("up_proj"(x))).
  xielu,
  // down(relu(gate(x))^2 * up(x)).
  squaredReluGated,
};

struct FamilyFeedForwardLayout {
  FeedForwardForm form = FeedForwardForm::gated;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  bool bias = false;
  std::string gateKey = "gate_proj";
  std::string upKey = "up_proj";
  std::string downKey = "down_proj";
  // The fused gate-and-up projection of the fusedGateUp form.
  std::string fusedKey = "gate_up_proj";
  // An RMS norm "norm" over the hidden width (eps inputNormEps) on the
  // layer's input.
  std::optional<float> inputNormEps;
  // The three projections are ternary BitLinear layers.
  bool ternary = false;
  // An RMS norm "ffn_sub_norm" over the intermediate width (eps
  // subNormEps) before the down projection.
  bool subNorm = false;
  float subNormEps = 1e-6f;
};

class FamilyMLP : public arrays::nn::Module {
 public:
  explicit FamilyMLP(const FamilyFeedForwardLayout& layout);
  std::string typeName() const override { return "FamilyMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  FamilyFeedForwardLayout layout_;
};

enum class ResidualForm {
  // h = x + attn(input_norm(x)) * r; out = h + mlp(post_norm(h)) * r.
  preNorm,
  // h = x + attn_out_norm(attn(input_norm(x))); out = h +
  // mlp_out_norm(mlp(post_norm(h))).
  sandwich,
  // n = input_norm(x); out = attn(n) + mlp(n) + x.
  parallel,
  // No norm on the layer input: h = x + post_norm(attn(x)); out = h +
  // mlp_out_norm(mlp(h)).
  postNorm,
  // The attention and feed-forward normalise their own inputs: h = x +
  // attn(x); out = h + mlp(h).
  normsInside,
};

struct FamilyBlockLayout {
  ResidualForm residual = ResidualForm::preNorm;
  std::string attentionKey = "self_attn";
  std::string mlpKey = "mlp";
  std::string inputNormKey = "input_layernorm";
  std::string postNormKey = "post_attention_layernorm";
  // The sandwich form's norms on the branch outputs.
  std::string attentionOutputNormKey = "post_self_attn_layernorm";
  std::string mlpOutputNormKey = "post_mlp_layernorm";
  // Factor on both residual branches of the pre-norm form.
  std::optional<float> residualMultiplier;
  std::function<std::shared_ptr<arrays::nn::Module>()> makeNorm;
};

class FamilyBlock : public arrays::nn::Module {
 public:
  FamilyBlock(const FamilyBlockLayout& layout, const FamilyAttentionLayout& attention,
              const FamilyFeedForwardLayout& feedForward);
  std::string typeName() const override { return "FamilyBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  FamilyBlockLayout layout_;
};

struct FamilyDecoderLayout {
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t kvHeads = 0;
  std::string innerKey = "model";
  std::string embeddingKey = "embed_tokens";
  // The separate output head's key; without one the embedding is the head.
  std::optional<std::string> headKey;
  std::optional<float> embeddingMultiplier;
  std::optional<float> logitsMultiplier;
  std::optional<float> logitsDivisor;
  FamilyBlockLayout block;
  FamilyAttentionLayout attention;
  FamilyFeedForwardLayout feedForward;
  // The attention of layer i when layers differ (for example in whether
  // they rotate); absent means `attention` for every layer.
  std::function<FamilyAttentionLayout(std::int64_t)> attentionOfLayer;
  // The feed-forward of layer i when widths differ; absent means
  // `feedForward` for every layer.
  std::function<FamilyFeedForwardLayout(std::int64_t)> feedForwardOfLayer;
  // Key/value heads per layer when they differ (one entry per layer);
  // empty means `kvHeads` for every layer.
  std::vector<std::int64_t> kvHeadsOfLayers;
  // Layers that attend only to the last `slidingWindow` positions (empty:
  // none). Such a model makes one mask for its full-attention layers and one
  // windowed mask for its local layers, and its caches come from the layer
  // cache factory: a sliding-window cache for each local layer when a
  // window is set, the ordinary cache for every other layer.
  std::vector<bool> localLayers;
  std::optional<std::int64_t> slidingWindow;
};

// The embedding (times its multiplier), the blocks in order over one mask
// made from the first layer's cache, and the final norm "norm".
class FamilyDecoderInner : public arrays::nn::Module {
 public:
  explicit FamilyDecoderInner(const FamilyDecoderLayout& layout);
  std::string typeName() const override { return "FamilyDecoderInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;

 private:
  std::string embeddingKey_;
  std::optional<float> embeddingMultiplier_;
  std::vector<bool> localLayers_;
  std::optional<std::int64_t> slidingWindow_;
};

// "model" (the inner part) and the optional head; logits are multiplied or
// divided by the family's scalar when it has one.
class FamilyDecoderModel : public LLMModel,
                           public LMCommon::KVCacheDimensionProvider,
                           public LMCommon::LastPositionLogitsProviding,
                           public arrays::nn::Module {
 public:
  explicit FamilyDecoderModel(const FamilyDecoderLayout& layout);

  // Token ids [B, L] (or [L]) and one cache per block → logits [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The output head over the last position only.
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  // The layer cache factory's caches when the model has local layers,
  // otherwise the default; throws what the factory throws.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return vocabularySize_; }

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  std::string innerKey_;
  std::optional<std::string> headKey_;
  std::optional<float> logitsMultiplier_;
  std::optional<float> logitsDivisor_;
  std::vector<bool> localLayers_;

  // The output head (and the logit scaling) over hidden states.
  arrays::Array head(const arrays::Array& h) const;
  std::optional<std::int64_t> slidingWindow_;
};

// Drops every weight whose name contains `fragment`.
LMCommon::WeightMap dropWeightsContaining(LMCommon::WeightMap weights, const std::string& fragment);

}  // namespace LMText
