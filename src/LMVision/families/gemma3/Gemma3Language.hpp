// The language side of the Gemma 3 vision-language model ("language_model"):
// the shared Gemma 3 decoder ("model": five sliding-window layers and one
// global one repeating, offset RMS norms, clipped residual sums) over token
// ids or over merged prompt embeddings, its output head ("lm_head") and the
// optional soft cap of the logits.
#pragma once

#include <LMVision/families/gemma3/Gemma3Configuration.hpp>

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <optional>
#include <string>
#include <vector>

namespace LMVision {

class Gemma3LanguageModel : public arrays::nn::Module {
 public:
  using Caches = LMCommon::LanguageModel::Caches;

  // Throws ModelFactoryError::invalidConfiguration for sizes the layers
  // refuse.
  explicit Gemma3LanguageModel(const Gemma3TextConfiguration& configuration);
  std::string typeName() const override { return "LanguageModel"; }

  // Logits [B, L, 262208] of token ids [B, L], or of unscaled embeddings
  // [B, L, D] when given (they take the place of the ids).
  arrays::Array operator()(const std::optional<arrays::Array>& tokens, Caches* cache,
                           const std::optional<arrays::Array>& embeddings = std::nullopt) const;
  // The token embeddings as "embed_tokens" stores them, unscaled.
  arrays::Array embed(const arrays::Array& tokens) const;

  // A growing cache (or the requested rotating one) for every global layer, a
  // rotating window cache for every sliding one; throws what the cache
  // makers throw.
  Caches newCache(const LMCommon::GenerateParameters* parameters) const;
  // Full checkpoint keys: a missing "language_model.lm_head" is filled from
  // the embedding (its scales and biases too), rotary tables are dropped.
  static LMCommon::WeightMap sanitize(LMCommon::WeightMap weights);

  std::vector<std::int64_t> kvHeads() const;
  std::vector<std::shared_ptr<arrays::nn::Module>> layers() const;
  const Gemma3TextConfiguration& configuration() const { return configuration_; }

 private:
  Gemma3TextConfiguration configuration_;
  LMText::Gemma3TextConfiguration layers_;
};

}  // namespace LMVision
