// The text decoder of Qwen3-VL MoE: the attention, interleaved rotary
// positions and dense MLP of Qwen3-VL, with routed experts (softmax router,
// the k best, optionally renormalised) on the layers the configuration
// selects.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLLanguage.hpp>
#include <LMVision/families/qwenvl/Qwen3VLMoEConfiguration.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision::Qwen3VLMoELanguage {

// "gate" (router over the experts) and "switch_mlp" (the stacked experts).
class SparseMoeBlock : public arrays::nn::Module {
 public:
  explicit SparseMoeBlock(const Qwen3VLMoEConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "SparseMoeBlock"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  int topK_;
  bool normTopkProb_;
};

class DecoderLayer : public arrays::nn::Module {
 public:
  DecoderLayer(const Qwen3VLMoEConfiguration::TextConfiguration& c, std::int64_t index);
  std::string typeName() const override { return "DecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           const std::optional<arrays::Array>& positions) const;
  bool isSparse() const { return sparse_; }

 private:
  bool sparse_;
};

// "embed_tokens", "layers", "norm".
class Model : public arrays::nn::Module {
 public:
  explicit Model(const Qwen3VLMoEConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "Model"; }
  arrays::Array embed(const arrays::Array& ids) const;
};

// "model" and, unless the embeddings are tied, "lm_head".
class LanguageModel : public arrays::nn::Module {
 public:
  explicit LanguageModel(const Qwen3VLMoEConfiguration::TextConfiguration& c);
  std::string typeName() const override { return "LanguageModel"; }

  // The layers over h [B, L, D] with the causal mask from the first cache,
  // deepstack row k of layer i added after layer i at flat position
  // `deepstackPositions[k]` (over B · L), the final norm and the head.
  arrays::Array logits(arrays::Array h, LMCommon::LanguageModel::Caches* cache,
                       const std::optional<arrays::Array>& positions,
                       const std::vector<std::int64_t>& deepstackPositions,
                       const std::vector<arrays::Array>& deepstack) const;

  const Model& model() const;
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }

 private:
  bool tied_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMVision::Qwen3VLMoELanguage
