// Building blocks of the mixture-of-experts decoder families (Qwen3MoE,
// Mixtral, OlmoE, PhiMoE): grouped-query attention with optional biases and
// query/key norms (per head or over the whole projection), the sparse
// block with a softmax router and SiLU-gated expert banks, the dense
// feed-forward some layers keep, a pre-norm block over RMS or layer norms,
// and a model with its own (optionally biased) head or the tied embedding.
// Also the stacking of per-expert checkpoint tensors every family uses.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/layers/RoPE.hpp>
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

// How the router turns its logits into the k experts of a token and their
// weights.
enum class RouterForm {
  // Rank by the logits, weight by the softmax over all experts (divided by
  // the k weights' sum when normalising); the one-row fused kernel ranks by
  // logits with the lower index first among equals.
  logitsRankedProbabilities,
  // Rank by the softmax probabilities (held in the activation type, so the
  // fused kernel breaks their ties by the lower index), weight as above.
  probabilityRanked,
  // Rank by the logits, weight by the softmax over the k chosen logits; the
  // fused kernel serves one row.
  selectedSoftmax,
  // As selectedSoftmax, always through the arg-partition.
  selectedSoftmaxPartitionOnly,
};

// Router logits [..., E] -> (expert ids [..., k], weights [..., k]).
std::pair<arrays::Array, arrays::Array> routeExperts(const arrays::Array& logits, int k, RouterForm form,
                                                     bool normalize);

struct MoEAttentionLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDimensions = 0;
  bool bias = false;
  enum class Norms { none, perHead, fullWidth } norms = Norms::none;
  float normEps = 1e-6f;
  std::function<std::shared_ptr<LMCommon::RoPELayer>()> makeRope;
};

// "q_proj", "k_proj", "v_proj", "o_proj" (biased together), "q_norm" and
// "k_norm" when asked; scale head^-0.5.
class MoEAttention : public arrays::nn::Module {
 public:
  explicit MoEAttention(const MoEAttentionLayout& layout);
  std::string typeName() const override { return "MoEAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LMCommon::RoPELayer& rope() const { return *rope_; }
  float scale() const { return scale_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  MoEAttentionLayout::Norms norms_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

struct SparseMoELayout {
  std::int64_t hiddenSize = 0;
  std::int64_t expertSize = 0;
  std::int64_t experts = 0;
  std::int64_t topK = 0;
  RouterForm router = RouterForm::logitsRankedProbabilities;
  bool normalizeTopK = false;
  bool expertBias = false;
};

// "gate" (the router, no bias) and "switch_mlp" (a SwitchGLU).
class SparseMoEBlock : public arrays::nn::Module {
 public:
  explicit SparseMoEBlock(const SparseMoELayout& layout);
  std::string typeName() const override { return "SparseMoEBlock"; }
  // The chosen experts and their weights for x [..., H].
  std::pair<arrays::Array, arrays::Array> route(const arrays::Array& x) const;
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  int topK_;
  RouterForm router_;
  bool normalize_;
};

// down_proj(silu(gate_proj(x)) * up_proj(x)), no biases.
class DenseGatedMLP : public arrays::nn::Module {
 public:
  DenseGatedMLP(std::int64_t hiddenSize, std::int64_t intermediateSize);
  std::string typeName() const override { return "DenseGatedMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

struct MoEDecoderLayout {
  std::string family;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t kvHeads = 0;
  float normEps = 1e-6f;
  // Layer norms with bias in place of RMS norms.
  bool layerNorms = false;
  // "mlp" or "block_sparse_moe".
  std::string feedForwardKey = "mlp";
  MoEAttentionLayout attention;
  SparseMoELayout sparse;
  // Width of the dense layers' feed-forward.
  std::int64_t denseIntermediateSize = 0;
  // Whether layer i holds the sparse block (absent: every layer does).
  std::function<bool(std::int64_t)> isSparse;
  enum class Head { tied, own, ownWithBias } head = Head::own;
};

// input_layernorm, self_attn, post_attention_layernorm, and the sparse
// block or dense feed-forward under the family's key: h = x +
// attn(norm1(x)); out = h + ffn(norm2(h)).
class MoEDecoderLayer : public arrays::nn::Module {
 public:
  MoEDecoderLayer(const MoEDecoderLayout& layout, bool sparse);
  std::string typeName() const override { return "MoEDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  // The feed-forward on its own (the sparse block or the dense MLP).
  arrays::Array feedForward(const arrays::Array& x) const;
  bool sparse() const { return sparse_; }
  // The sparse block, or null for a dense layer.
  const SparseMoEBlock* sparseBlock() const;

 private:
  std::string feedForwardKey_;
  bool sparse_;
};

// "embed_tokens", "layers", "norm".
class MoEDecoderInner : public arrays::nn::Module {
 public:
  explicit MoEDecoderInner(const MoEDecoderLayout& layout);
  std::string typeName() const override { return "MoEDecoderInner"; }
  // A cache list, when given, must hold one cache per layer
  // (std::invalid_argument otherwise).
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;

 private:
  std::string family_;
};

class MoEDecoderModel : public LLMModel,
                        public LMCommon::KVCacheDimensionProvider,
                        public LMCommon::LastPositionLogitsProviding,
                        public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration, led by the family, for
  // sizes no model can be built from.
  explicit MoEDecoderModel(const MoEDecoderLayout& layout);

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The output head over the last position only.
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return vocabularySize_; }

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  MoEDecoderLayout::Head head_;

  arrays::Array applyHead(const arrays::Array& h) const;
};

// Refuses what no mixture-of-experts decoder can be built from: the shared
// decoder sizes, no experts where a layer is sparse, k outside 1...experts.
// ModelFactoryError::invalidConfiguration led by `layout.family`.
void validateMoELayout(const MoEDecoderLayout& layout, const std::string& expertsKey);

// One per-expert projection of a checkpoint and its name in the stacked
// switch layer ("w1" -> "gate_proj").
struct ExpertProjection {
  std::string source;
  std::string target;
};

// Stacks per-expert tensors "model.layers.<l>.<block>.experts.<e>.<source>.<kind>"
// in expert order along a new leading axis into
// "model.layers.<l>.<block>.<stackedKey>.<target>.<kind>" ("switch_mlp"
// unless given; `layerRoot` in place of "model.layers."), layer by layer,
// projection by projection, kind by kind ("weight", "scales", "biases",
// "bias"); a kind whose expert 0 is absent is left alone, so stacked
// checkpoints pass unchanged. Throws ModelFactoryError::invalidConfiguration
// naming the first missing key when expert 0 is present and another is not.
LMCommon::WeightMap stackExpertWeights(LMCommon::WeightMap weights, std::int64_t layers, std::int64_t experts,
                                       const std::string& block, const std::vector<ExpertProjection>& projections,
                                       const std::string& stackedKey = "switch_mlp",
                                       const std::string& layerRoot = "model.layers.");

}  // namespace LMText
