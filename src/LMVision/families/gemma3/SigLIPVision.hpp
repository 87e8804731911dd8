// The SigLIP vision tower: a patch convolution with learned position
// embeddings, pre-norm encoder layers (biased multi-head attention over every
// patch of the picture, a tanh-GELU MLP, plain residual sums) and a final
// layer norm. Built from its own settings so that every family with this
// tower states only its sizes and epsilons. Pictures arrive channels last,
// [B, S, S, C]; the result is one feature row per patch, [B, n, D].
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct SigLIPVisionSettings {
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t layers = 0;
  std::int64_t patchSize = 0;
  std::int64_t imageSize = 0;
  std::int64_t channels = 3;
  // The layers' norms, and the final norm after the encoder.
  float layerNormEps = 1e-6f;
  float postLayerNormEps = 1e-5f;

  // Patches a side, S / p.
  std::int64_t patchesPerSide() const { return imageSize / patchSize; }
  std::int64_t patchCount() const { return patchesPerSide() * patchesPerSide(); }
  // ModelFactoryError::invalidConfiguration for heads of 0 or not dividing
  // the width ("The input feature dimensions should be divisible by the
  // number of heads"), a patch size of 0 or above the picture, and sizes or
  // a layer count below 1.
  void validate() const;
};

// q_proj, k_proj, v_proj, out_proj, all D to D with biases.
class SigLIPAttention : public arrays::nn::Module {
 public:
  explicit SigLIPAttention(const SigLIPVisionSettings& settings);
  std::string typeName() const override { return "VisionAttention"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  std::int64_t heads_;
  float scale_;
};

// fc2(gelu_tanh(fc1(x))).
class SigLIPMLP : public arrays::nn::Module {
 public:
  explicit SigLIPMLP(const SigLIPVisionSettings& settings);
  std::string typeName() const override { return "VisionMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "self_attn", "layer_norm1", "mlp", "layer_norm2".
class SigLIPEncoderLayer : public arrays::nn::Module {
 public:
  explicit SigLIPEncoderLayer(const SigLIPVisionSettings& settings);
  std::string typeName() const override { return "EncoderLayer"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "patch_embedding" (weight [D, p, p, C] channels last, bias [D]) and
// "position_embedding" (n rows).
class SigLIPEmbeddings : public arrays::nn::Module {
 public:
  explicit SigLIPEmbeddings(const SigLIPVisionSettings& settings);
  std::string typeName() const override { return "VisionEmbeddings"; }
  // [B, S, S, C] -> [B, m, D]; the first min(n, m) patches get their
  // position rows, any further ones none.
  arrays::Array operator()(const arrays::Array& pixels) const;

 private:
  SigLIPVisionSettings settings_;
};

struct SigLIPOutput {
  // After the final norm, [B, n, D].
  arrays::Array features;
  // The patch embeddings the encoder started from.
  arrays::Array embeddings;
  // When collected: the embeddings, then every layer's output.
  std::optional<std::vector<arrays::Array>> hiddenStates;
};

// "embeddings", "encoder.layers", "post_layernorm".
class SigLIPTransformer : public arrays::nn::Module {
 public:
  explicit SigLIPTransformer(const SigLIPVisionSettings& settings);
  std::string typeName() const override { return "SigLipVisionModel"; }
  SigLIPOutput operator()(const arrays::Array& pixels, bool collectHiddenStates = false) const;
  const SigLIPVisionSettings& settings() const { return settings_; }

 private:
  SigLIPVisionSettings settings_;
};

// The tower as checkpoints nest it: "vision_model".
class SigLIPVisionModel : public arrays::nn::Module {
 public:
  // Validates the settings first.
  SigLIPVisionModel(const SigLIPVisionSettings& settings, std::string modelType);
  std::string typeName() const override { return "VisionModel"; }
  const SigLIPTransformer& visionModel() const;
  const std::string& modelType() const { return modelType_; }

 private:
  std::string modelType_;
};

}  // namespace LMVision
