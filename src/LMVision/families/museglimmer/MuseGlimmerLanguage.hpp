// The MuseGlimmer text model ("language_model"): sandwich-normed decoder
// layers alternating sliding-window and full attention, offset-weighted
// norms computed in float32, a parameter-free norm on token embeddings and
// on queries and keys (queries then scaled by a fixed factor), a sigmoid
// gate on the attention output, rotary embedding only where a layer's θ is
// non-zero, and logits multiplied by a constant and soft-capped.
#pragma once

#include <LMVision/families/museglimmer/MuseGlimmerConfiguration.hpp>

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// x · rsqrt(mean(x²) + eps) · (1 + weight), in float32, returned in x's type.
// "weight" starts at zeros.
class MuseCenteredRMSNorm : public arrays::nn::Module {
 public:
  MuseCenteredRMSNorm(std::int64_t width, float eps);
  std::string typeName() const override { return "MuseCenteredRMSNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// x · rsqrt(mean(x²) + eps), without weights.
arrays::Array museRMSNormNoScale(const arrays::Array& x, float eps);

class MuseGlimmerLanguageModel : public arrays::nn::Module {
 public:
  using Caches = LMCommon::LanguageModel::Caches;

  // Refuses what MuseGlimmerTextConfiguration::validate refuses.
  explicit MuseGlimmerLanguageModel(const MuseGlimmerTextConfiguration& configuration);
  std::string typeName() const override { return "MuseGlimmerLanguageModel"; }

  // Logits [B, L, V] of token ids [B, L], or of ready embeddings [B, L, D]
  // when given (these skip "embed_norm"). A cache list shorter than the
  // layers, or a batch of more than one row, fails with VLMError::processing.
  arrays::Array operator()(const std::optional<arrays::Array>& tokens, Caches* cache,
                           const std::optional<arrays::Array>& embeddings = std::nullopt) const;
  // embed_norm(embed_tokens(ids)).
  arrays::Array embed(const arrays::Array& tokens) const;

  // A rotating window cache for every sliding layer, the ordinary cache for
  // the others; throws what the cache makers throw.
  Caches newCache(const LMCommon::GenerateParameters* parameters) const;
  std::vector<std::int64_t> kvHeads() const;
  std::vector<std::shared_ptr<arrays::nn::Module>> layers() const;
  const MuseGlimmerTextConfiguration& configuration() const { return configuration_; }

 private:
  MuseGlimmerTextConfiguration configuration_;
  std::int64_t fullIndex_ = 0;
  std::optional<std::int64_t> slidingIndex_;
};

}  // namespace LMVision
