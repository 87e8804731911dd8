// The Qwen3.5 text models: a hybrid stack in which every
// "full_attention_interval"-th layer is a gated full-attention layer
// (queries carry a per-head output gate, partial rotary embedding) and the
// others are gated delta-net layers (a short causal depthwise convolution and
// the gated delta rule, state kept in a two-slot MambaCache), each followed by
// a dense gated MLP or a sparse mixture of experts with a gated shared expert.
// Qwen35TextModel reads text-only folders; Qwen35Model the same network under
// "language_model" for vision-language folders (vision weights dropped);
// Qwen35MoEModel also splits fused expert tensors.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/hybrid/Qwen35Configuration.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/layers/FusedQuantizedLinearProjection.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The linear-attention token mixer ("linear_attn"): children "conv1d"
// (weight [convDim, K, 1]), "in_proj_qkv", "in_proj_z", "in_proj_b",
// "in_proj_a", "norm" (Qwen3NextRMSNormGated over the value head size),
// "out_proj"; parameters "dt_bias" and "A_log" [Hv].
class Qwen35GatedDeltaNet : public arrays::nn::Module {
 public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35GatedDeltaNet"; }

  struct Projections {
    arrays::Array qkv;  // [B, L, convDim]
    arrays::Array z;    // [B, L, Hv, Dv]
    arrays::Array b;    // [B, L, Hv]
    arrays::Array a;    // [B, L, Hv]
  };
  virtual Projections projectInputs(const arrays::Array& hidden, std::int64_t batch, std::int64_t sequence);

  struct StepResult {
    arrays::Array output;          // [B, L, H]
    arrays::Array convState;       // [B, K-1, convDim]
    arrays::Array recurrentState;  // [B, Hv, Dv, Dk] float32
    std::optional<arrays::Array> checkpointConvState;
    std::optional<arrays::Array> checkpointRecurrentState;
  };
  // The layer over explicit states. `recurrentState` may be an empty handle
  // (zeros); `mask` [B, L] is true for real tokens; with 0 < checkpointAfter
  // < L the recurrence runs in two pieces and the states after the first
  // piece come back as the checkpoint.
  StepResult step(const arrays::Array& x, const arrays::Array& convState, const arrays::Array& recurrentState,
                  const std::optional<arrays::Array>& mask, std::optional<std::int64_t> checkpointAfter);

  // Zeros [B, K-1, convDim] of `dtype` and zeros [B, Hv, Dv, Dk] float32.
  std::pair<arrays::Array, arrays::Array> makeInitialStates(std::int64_t batch, arrays::Dtype dtype) const;

  // Fuses the four quantised input projections into one product when they
  // can be; throws FusedQuantizedLinearPreparationError when installing the
  // views fails (the original projections are then back in place).
  bool prepareFusedInputProjection();
  // Forgets the fused projection (the next prepare rebuilds it).
  void invalidateFusedInputProjection();
  // Loads parameters below this layer, forgetting the fusion when an input
  // projection changes.
  void updateParameters(const std::map<std::string, arrays::Array>& flat, bool verify = true);
  // Replaces one child, forgetting the fusion for an input projection.
  void updateModule(const std::string& key, std::shared_ptr<arrays::nn::Module> module);

  bool fusedInputProjectionEnabled() const { return fusedInputProjectionEnabled_; }
  const LMCommon::FusedQuantizedLinearProjectionCache& fusedInputProjection() const { return fused_; }

  std::int64_t convDim() const { return convDim_; }
  std::int64_t convKernelSize() const { return convKernelSize_; }

 protected:
  // Without the four separate input projections: a layer that projects its
  // inputs in another layout adds its own children and projectInputs, and
  // never fuses.
  struct WithoutInputProjections {};
  Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration, WithoutInputProjections);

  std::int64_t hiddenSize_, numKHeads_, numVHeads_, headKDim_, headVDim_, convKernelSize_;
  std::int64_t keyDim_, valueDim_, convDim_;

 private:
  Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration, bool separateInputProjections);

  // The fused projection serves only while the four children are still the
  // installed views holding the fused buffers; a weight load or module swap
  // that replaced any of them makes it stale.
  bool fusionIsCurrent() const;
  void recordFusedViews();

  bool fusedInputProjectionEnabled_;
  LMCommon::FusedQuantizedLinearProjectionCache fused_;
  std::vector<std::shared_ptr<arrays::nn::Module>> fusedViews_;
};

// Rotates the queries or keys [B, H, L, Dh] of the full-attention layers
// (normed, not yet rotated) in place of the plain rotary embedding from the
// cache offset; the vision-language models give their three-stream
// positions this way.
class Qwen35AttentionRotation {
 public:
  virtual ~Qwen35AttentionRotation() = default;
  virtual arrays::Array rotate(const arrays::Array& x) const = 0;
};

// The gated full attention ("self_attn"): "q_proj" (H -> 2·Hq·Dh, per head
// Dh queries then Dh gate values), "k_proj", "v_proj", "o_proj", per-head
// "q_norm" and "k_norm".
class Qwen35Attention : public arrays::nn::Module {
 public:
  explicit Qwen35Attention(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35Attention"; }

  struct Projected {
    arrays::Array queries;  // [B, Hq, L, Dh], normed, not rotated
    arrays::Array gate;     // [B, L, Hq·Dh]
    arrays::Array keys;     // [B, Hkv, L, Dh], normed, not rotated
    arrays::Array values;   // [B, Hkv, L, Dh]
  };
  Projected projections(const arrays::Array& x) const;
  // Attention result [B, Hq, L, Dh] and gate -> [B, L, H].
  arrays::Array output(const arrays::Array& attention, const arrays::Array& gate) const;

  const LMCommon::RoPELayer& rope() const { return *rope_; }
  float scale() const { return scale_; }

 private:
  std::int64_t attentionHeads_, kvHeads_, headDim_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

// "gate" (router), "switch_mlp", "shared_expert", "shared_expert_gate".
class Qwen35SparseMoeBlock : public arrays::nn::Module {
 public:
  explicit Qwen35SparseMoeBlock(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35SparseMoeBlock"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  int topK_;
  bool normTopkProb_;
};

class Qwen35DecoderLayer : public arrays::nn::Module {
 public:
  Qwen35DecoderLayer(const Qwen35TextConfiguration& configuration, std::int64_t layerIdx,
                     bool forceFullAttention = false);
  std::string typeName() const override { return "Qwen35DecoderLayer"; }

  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& attentionMask,
                           const std::optional<arrays::Array>& ssmMask, LMCommon::KVCache* cache,
                           std::optional<std::int64_t> checkpointAfter,
                           const Qwen35AttentionRotation* rotation = nullptr) const;

  bool isLinear() const { return isLinear_; }
  Qwen35GatedDeltaNet* linearAttention() const;

 protected:
  // A layer around the given delta-net mixer (none: a full-attention layer)
  // with a sparse or dense feed-forward, for families that share these
  // layers but choose them by rules of their own.
  Qwen35DecoderLayer(const Qwen35TextConfiguration& configuration, std::shared_ptr<Qwen35GatedDeltaNet> mixer,
                     bool sparse);
  arrays::Array feedForward(const arrays::Array& x) const;
  // x + feed_forward(post_attention_layernorm(x)).
  arrays::Array feedForwardResidual(const arrays::Array& x) const;
  arrays::Array inputNorm(const arrays::Array& x) const;

 private:
  bool isLinear_;
  bool sparse_;
};

// "embed_tokens", "layers", "norm".
class Qwen35TextModelInner : public arrays::nn::Module {
 public:
  explicit Qwen35TextModelInner(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35TextModelInner"; }
  arrays::Array operator()(const arrays::Array& ids, LMCommon::LanguageModel::Caches* cache, bool applyFinalNorm,
                           std::optional<std::int64_t> checkpointAfter) const;
  // The layers over given input embeddings h [B, L, H]; full-attention
  // layers rotate with `rotation` when one is given.
  arrays::Array run(arrays::Array h, LMCommon::LanguageModel::Caches* cache, bool applyFinalNorm,
                    std::optional<std::int64_t> checkpointAfter, const Qwen35AttentionRotation* rotation) const;
  arrays::Array embed(const arrays::Array& ids) const;
  arrays::Array norm(const arrays::Array& h) const;
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;
  std::int64_t firstFullAttentionLayer() const { return faIdx_; }

 private:
  std::int64_t faIdx_;
};

class Qwen35TextModel : public LLMModel,
                        public LMCommon::KVCacheDimensionProvider,
                        public LMCommon::SpeculativeCacheRewindModel,
                        public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a configuration no
  // model can be built from (Qwen35TextConfiguration::validate).
  explicit Qwen35TextModel(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35TextModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  // With "mtp.emitDrafterState" true in the state: the pass checkpoints the
  // delta-net caches after "mtp.cacheCheckpointIndex" tokens and publishes
  // the final-normed hidden states and the first full-attention layer's
  // keys and values for a drafter.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;

  // A MambaCache per delta-net layer, the requested attention cache per
  // full-attention layer.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // Fuses the delta-net input projections.
  void prepare() override;
  using LLMModel::prepare;

  // Drops "mtp." weights and a tied head, turns [C, 1, K] convolution
  // weights into [C, K, 1], and adds 1 to the listed norm weights of a
  // checkpoint in the unconverted layout.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }

  const Qwen35TextConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }
  const Qwen35TextModelInner& inner() const;
  std::vector<Qwen35GatedDeltaNet*> linearLayers() const;
  // The output head (the embedding matrix when tied) over hidden states.
  arrays::Array head(const arrays::Array& h) const;

 private:
  Qwen35TextConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

// One cache per layer of a hybrid network: a key/value cache for each
// full-attention layer, a delta-net state for the others.
LMCommon::LanguageModel::Caches hybridLayerCaches(const Qwen35TextConfiguration& layers,
                                                  const LMCommon::GenerateParameters* parameters);

// The layout changes of a published Qwen3.5 or Qwen3-Next checkpoint: [C, 1, K]
// convolution weights become [C, K, 1] and, with `shiftNorms`, 1 is added to
// the one-dimensional input, post-attention, final, query and key norm
// weights (the delta-net's gated norm is stored as used).
void convertPublishedHybridWeights(LMCommon::WeightMap& weights, bool shiftNorms);

// The same network as child "language_model"; checkpoint keys below
// "model.language_model" or without a prefix are moved under it and the
// vision weights dropped.
class Qwen35Model : public LLMModel,
                    public LMCommon::KVCacheDimensionProvider,
                    public LMCommon::SpeculativeCacheRewindModel,
                    public arrays::nn::Module {
 public:
  explicit Qwen35Model(const Qwen35Configuration& configuration);
  std::string typeName() const override { return "Qwen35Model"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  void prepare() override;
  using LLMModel::prepare;
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }

  const Qwen35Configuration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return languageModel().vocabularySize(); }
  Qwen35TextModel& languageModel() const;

 protected:
  // Vision weights dropped, keys moved below "language_model.".
  static LMCommon::WeightMap normalizeKeys(LMCommon::WeightMap weights);

 private:
  Qwen35Configuration configuration_;
};

class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  std::string typeName() const override { return "Qwen35MoEModel"; }
  // Also splits each layer's fused "experts.gate_up_proj" into the switch
  // layer's gate and up weights and renames "experts.down_proj".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;
};

}  // namespace LMText
