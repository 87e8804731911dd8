// The dense pre-norm decoder that the Llama, Qwen2 and Qwen3 families share:
// token embedding, a stack of identical blocks (grouped-query attention with
// rotary positions, gated SiLU feed-forward, RMS norms before each), a final
// RMS norm and an output head that is either its own linear layer or the
// transposed embedding. A family describes its variant in a
// DenseDecoderLayout (which projections carry biases, whether query and key
// heads are normalised, how its rotary layers are made) and keeps its own
// configuration record, sanitising and chat conventions.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct DenseDecoderLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDimensions = 0;
  std::int64_t vocabularySize = 0;
  float rmsNormEps = 0;
  bool queryKeyValueBias = false;
  bool outputBias = false;
  bool mlpBias = false;
  // RMS norms "q_norm" and "k_norm" over each head before the rotation.
  bool queryKeyNorms = false;
  bool tieWordEmbeddings = true;
  // Makes the rotary layer of one attention layer.
  std::function<std::shared_ptr<LMCommon::RoPELayer>()> makeRope;

  // Refuses sizes no model can be built from (non-positive widths, a head
  // count that does not divide, an odd head, products that overflow) with
  // ModelFactoryError::invalidConfiguration, the message led by `family`.
  void validate(const std::string& family) const;
};

// RMS norm over the last axis with a learned per-feature weight.
class RMSNorm : public arrays::nn::Module {
 public:
  RMSNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// Children "q_proj", "k_proj", "v_proj", "o_proj" and, with query/key norms,
// "q_norm" and "k_norm" (over one head).
class DenseAttention : public arrays::nn::Module {
 public:
  explicit DenseAttention(const DenseDecoderLayout& layout);
  std::string typeName() const override { return "DenseAttention"; }
  // With a valid `residual`: residual + the attention's output, the same
  // array as adding it afterwards.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const arrays::Array& residual = arrays::Array()) const;
  const LMCommon::RoPELayer& rope() const { return *rope_; }
  // Replaces the rotary layer (a family that skips rotation on some layers
  // installs its own after the tree is built).
  void setRope(std::shared_ptr<LMCommon::RoPELayer> rope) { rope_ = std::move(rope); }
  float scale() const { return scale_; }

 private:
  std::int64_t attentionHeads_;
  std::int64_t kvHeads_;
  bool queryKeyNorms_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

// down_proj(silu(gate_proj(x)) * up_proj(x)).
class DenseMLP : public arrays::nn::Module {
 public:
  DenseMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias);
  std::string typeName() const override { return "DenseMLP"; }
  // With a valid `residual`: residual + the output, as adding it afterwards.
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& residual = arrays::Array()) const;
};

// h = x + attention(input_layernorm(x)); h + mlp(post_attention_layernorm(h)).
class DenseTransformerBlock : public arrays::nn::Module {
 public:
  explicit DenseTransformerBlock(const DenseDecoderLayout& layout);
  std::string typeName() const override { return "DenseTransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// The embedding, the blocks and the final norm.
class DenseModelInner : public arrays::nn::Module {
 public:
  explicit DenseModelInner(const DenseDecoderLayout& layout);
  std::string typeName() const override { return "DenseModelInner"; }
  // The final-normed hidden states [B, L, hidden_size]; a cache list, when
  // given, serves layer i with entry i.
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
  // The embedding (plain or quantised) used as the tied output head.
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;
  std::shared_ptr<arrays::nn::Module> embedTokens() const { return child("embed_tokens"); }
  const std::vector<std::shared_ptr<arrays::nn::Module>>& layers() const { return children("layers"); }
};

// A whole dense decoder model: "model" (the inner part) and, when the head is
// not tied, "lm_head".
class DenseDecoderModel : public LLMModel,
                          public LMCommon::KVCacheDimensionProvider,
                          public LMCommon::LastPositionLogitsProviding,
                          public arrays::nn::Module {
 public:
  // Validates the layout first (nothing is built from a refused one); the
  // inner part is made from the layout unless a family hands its own.
  explicit DenseDecoderModel(const DenseDecoderLayout& layout, const std::string& family,
                             std::function<std::shared_ptr<DenseModelInner>()> makeInner = nullptr);

  // Token ids [B, L] (or [L]) and one cache per block → logits [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The output head over the last position only.
  LMCommon::LMOutput callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                         const std::optional<LMCommon::LMOutput::State>& state) override;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  // The decoder blocks, in order: where adapters attach.
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }

 private:
  // The logits of final-normed hidden states.
  arrays::Array head(const arrays::Array& h) const;

  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  bool tieWordEmbeddings_;
};

// Runs child `name` of `parent` as a linear layer, plain or quantised (the
// loader swaps layers in place, so the kind is looked up at each call).
arrays::Array applyLinear(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& x);
// add(residual, applyLinear(parent, name, x)), the same array; a plain
// quantised layer without a bias makes the sum as its product's results are
// stored.
arrays::Array applyLinearAdding(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& x,
                                const arrays::Array& residual);
// applyLinear for each named layer on the same x. Quantised layers of one
// setting run as one product (x prepared once, one pass over the threads);
// the results are the same either way.
std::vector<arrays::Array> applyLinears(const arrays::nn::Module& parent, const std::vector<std::string>& names,
                                        const arrays::Array& x);
// silu(applyLinear(gate)) · applyLinear(up) on the same x, the same array:
// two plain quantised layers of one setting without biases make it in one
// pass, the activation written as their products finish.
arrays::Array applyGatedLinears(const arrays::nn::Module& parent, const std::string& gate, const std::string& up,
                                const arrays::Array& x);
// Child `name` of `parent` as an embedding (plain or quantised): the lookup of
// token ids, and the embedding used as a tied output head.
arrays::Array applyEmbedding(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& ids);
arrays::Array applyEmbeddingAsLinear(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& h);

// Runs the decoder blocks over h under one causal mask made against the first
// cache; each block gets its own cache when the list holds one.
template <class Block>
arrays::Array runDecoderBlocks(const std::vector<std::shared_ptr<arrays::nn::Module>>& blocks, arrays::Array h,
                               LMCommon::LanguageModel::Caches* cache) {
  LMCommon::KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    LMCommon::KVCache* layerCache = cache && i < cache->size() ? (*cache)[i].get() : nullptr;
    h = static_cast<const Block&>(*blocks[i])(h, mask, layerCache);
  }
  return h;
}

// Drops every weight whose name contains "self_attn.rotary_emb.inv_freq"
// (rotary frequencies some checkpoints carry; this runtime computes them).
LMCommon::WeightMap dropRotaryFrequencies(LMCommon::WeightMap weights);

// The text part of a vision-language checkpoint: when any key begins with
// "language_model.", only those keys, without that prefix; otherwise the
// weights as they are.
LMCommon::WeightMap languageModelWeights(LMCommon::WeightMap weights);

}  // namespace LMText
