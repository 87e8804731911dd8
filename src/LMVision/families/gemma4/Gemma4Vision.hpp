// The Gemma 4 vision tower and the embedder that carries its soft tokens into
// the language model's width. Pixels are cut into p × p patches, projected,
// given learned column and row embeddings, run through blocks whose
// attention rotates queries and keys by the patch's column (first half of
// each head) and row (second half), then averaged over k × k cells of the
// patch grid in one product with an averaging matrix, scaled by √width and,
// when the folder says so, standardised. Linear layers may clip their inputs
// and outputs to bounds stored in the checkpoint.
#pragma once

#include <LMVision/families/gemma4/Gemma4Configuration.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMVision {

// "linear" and, with clipping, the scalars "input_min", "input_max",
// "output_min", "output_max" (made as −∞, +∞, −∞, +∞).
class Gemma4ClippableLinear : public arrays::nn::Module {
 public:
  Gemma4ClippableLinear(std::int64_t in, std::int64_t out, bool clipping);
  std::string typeName() const override { return "Gemma4ClippableLinear"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "q_proj", "k_proj", "v_proj", "o_proj", "q_norm", "k_norm".
class Gemma4VisionAttention : public arrays::nn::Module {
 public:
  explicit Gemma4VisionAttention(const Gemma4VisionConfiguration& configuration);
  std::string typeName() const override { return "Gemma4VisionAttention"; }
  // x [B, T, V], the rotary tables of the patch positions ([B, T, 1, d]
  // each) → [B, T, V]; every patch attends to every patch.
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& cos, const arrays::Array& sin) const;

 private:
  std::int64_t heads_, kvHeads_, headDim_;
  float eps_;
};

// "patch_embedder", "encoder.layers", and with standardising "std_bias" and
// "std_scale".
class Gemma4VisionModel : public arrays::nn::Module {
 public:
  // `configuration` must have passed validate().
  explicit Gemma4VisionModel(const Gemma4VisionConfiguration& configuration);
  std::string typeName() const override { return "Gemma4VisionModel"; }
  // Pixels [B, 3, H, W] (or [3, H, W]) → soft tokens [B, n, V] with
  // n = max(⌊H/p⌋·⌊W/p⌋ div K², 1).
  arrays::Array operator()(const arrays::Array& pixels) const;

  // The soft tokens of a picture of h × w pixels.
  std::int64_t softTokens(std::int64_t height, std::int64_t width) const;
  const Gemma4VisionConfiguration& configuration() const { return configuration_; }

 private:
  Gemma4VisionConfiguration configuration_;
};

// "embedding_projection" (vision width → text width) after an RMS norm
// without weight.
class Gemma4MultimodalEmbedder : public arrays::nn::Module {
 public:
  Gemma4MultimodalEmbedder(std::int64_t visionWidth, std::int64_t textWidth, float eps);
  std::string typeName() const override { return "Gemma4MultimodalEmbedder"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// The averaging matrix [N, n] of the pooling: patch r·Wp + c of an
// Hp × Wp grid goes to cell ⌊c/k⌋ + max(Wp div k, 1)·⌊r/k⌋ with
// k = max(⌊√(N div n)⌋, 1), weight 1/k²; patches of cells past n take no
// part.
arrays::Array gemma4PoolingWeights(std::int64_t rows, std::int64_t columns, std::int64_t outputs);

}  // namespace LMVision
