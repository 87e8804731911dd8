// The FastViTHD image encoder of FastVLM: a convolutional stem, stages of
// re-parameterised depthwise mixing blocks ("repmixer") and multi-head
// self-attention blocks ("attention"), conditional positional encodings,
// strided patch embeddings between stages, a final expansion block with
// squeeze-and-excitation and a pooled projection head. Feature maps are
// channels-last [B, H, W, C]; convolution weights are [out, kh, kw, in /
// groups] as the checkpoints store them. Every convolution holds the one
// fused kernel of its inference-time form.
#pragma once

#include <LMVision/families/fastvlm/FastVLMConfiguration.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LMVision::FastViTHD {

// A layer of one array in, one array out.
class UnaryLayer : public arrays::nn::Module {
 public:
  virtual arrays::Array operator()(const arrays::Array& x) const = 0;
};

struct ConvolutionShape {
  std::int64_t in = 0, out = 0, kernelHeight = 1, kernelWidth = 1;
  int stride = 1, padding = 0, dilation = 1, groups = 1;
  bool bias = true;
};

// "weight" [out, kh, kw, in / groups] and, with a bias, "bias" [out].
class Convolution : public UnaryLayer {
 public:
  explicit Convolution(const ConvolutionShape& shape);
  std::string typeName() const override { return "Conv2d"; }
  arrays::Array operator()(const arrays::Array& x) const override;

 private:
  ConvolutionShape shape_;
};

// Any unknown mixer, a width that is not a multiple of 32 on an attention
// stage and the other sizes no encoder can be built from are refused with
// ModelFactoryError::invalidConfiguration.
void validate(const FastVLMConfiguration::VisionConfiguration& configuration);

// "patch_embed" (the stem), "network" (positional encodings, stages and
// patch embeddings in order), "conv_exp" and "head".
class FastViTHDModel : public arrays::nn::Module {
 public:
  explicit FastViTHDModel(const FastVLMConfiguration::VisionConfiguration& configuration);
  std::string typeName() const override { return "FastViTHDModel"; }

  struct Output {
    arrays::Array pooled;    // [B, projection_dim]
    arrays::Array features;  // [B, H', W', c]: the output of "conv_exp"
    std::vector<arrays::Array> hiddenStates;
  };
  // pixels [B, H, W, 3], channels last and normalised.
  Output operator()(const arrays::Array& pixels, bool hiddenStates = false) const;

  // The type of each network entry, in order ("RepCPE", "Stage", "PatchEmbed").
  std::vector<std::string> networkLayout() const;
};

// "vision_model": the encoder.
class VisionModel : public arrays::nn::Module {
 public:
  explicit VisionModel(const FastVLMConfiguration::VisionConfiguration& configuration);
  std::string typeName() const override { return "VisionModel"; }
  const FastViTHDModel& encoder() const;
};

}  // namespace LMVision::FastViTHD
