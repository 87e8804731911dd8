// The Jamba text model: layers that are, as the block-type list says,
// grouped-query attention without any positional encoding or the
// first-generation Mamba mixer, each behind an RMS norm and followed by a
// gated MLP or, with two or more experts, a softmax-routed expert block
// (every layer alike). Attention layers keep key/value caches, mixer layers
// a MambaCache.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/ssm/JambaMixer.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// "router" (linear, no bias) and "switch_mlp" (a gated expert network):
// the k largest logits, weighted by a softmax over those k.
class JambaSparseMoeBlock : public arrays::nn::Module {
 public:
  JambaSparseMoeBlock(std::int64_t hiddenSize, std::int64_t width, std::int64_t experts, std::int64_t topK);
  std::string typeName() const override { return "JambaSparseMoeBlock"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  int topK_;
};

// "self_attn" exactly for "attention", else "mamba"; "feed_forward",
// "input_layernorm", "pre_ff_layernorm".
class JambaDecoderLayer : public arrays::nn::Module {
 public:
  JambaDecoderLayer(const JambaConfiguration& configuration, const std::string& blockType);
  std::string typeName() const override { return "JambaDecoderLayer"; }
  // A mixer layer handed a cache of another kind runs without state.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  bool isAttention() const { return attention_; }

 private:
  bool attention_;
  bool sparse_;
};

class JambaModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Refuses what JambaConfiguration::validate refuses.
  explicit JambaModel(const JambaConfiguration& configuration);
  std::string typeName() const override { return "JambaModel"; }

  // A cache list, when given, holds one cache per layer (std::invalid_argument
  // when shorter).
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // Per layer in order: the requested attention cache, or a MambaCache;
  // throws what the attention cache factory throws.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // Turns [I, 1, K] convolution weights into [I, K, 1], drops a tied head
  // and stacks per-expert "feed_forward.experts.<e>" tensors into
  // "feed_forward.switch_mlp".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // num_key_value_heads for each of num_hidden_layers layers, mixer layers
  // included.
  std::vector<std::int64_t> kvHeads() const override;
  // The attention layers only.
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  const JambaConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabSize; }

 private:
  JambaConfiguration configuration_;
  std::vector<std::string> blockTypes_;
  std::size_t firstAttention_ = 0;
};

}  // namespace LMText
