// The Qwen3-VL vision tower, also used unchanged by the Qwen3.5 and Qwen3-VL
// MoE models: patch rows of one request's pictures and clips in, one row per
// merged group of patches out, plus the "deepstack" rows taken after the
// listed blocks, which the language model adds into its first layers. A
// learned position table is read bilinearly at each patch's place on its
// grid; attention runs frame by frame (the Qwen2-VL attention over segment
// bounds), never across pictures or frames.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMVision::Qwen3VLVision {

using Configuration = Qwen3VLConfiguration::VisionConfiguration;

enum class GELUKind { exact, tanh, fast };
// "gelu_pytorch_tanh" and "gelu_new" the tanh form, "gelu_fast"
// x * sigmoid(1.702 x), anything else the exact GELU.
GELUKind geluKind(const std::string& hiddenAct);

// Drops keys containing "position_ids"; a "patch_embed.proj.weight" that is
// not already channels last ([D, T, P, P, in_channels]) is transposed from
// [D, in_channels, T, P, P]. Throws VLMError::processing for a patch weight
// of other than five axes that is not channels last.
LMCommon::WeightMap sanitizeWeights(LMCommon::WeightMap weights, const Configuration& configuration);

// For every patch in merge order (frames repeated), the four table rows
// around its place on the G x G table and their bilinear weights: [4N]
// indices corner-major per patch, [4N] weights.
struct PositionCorners {
  std::vector<std::int32_t> indices;
  std::vector<float> weights;
};
PositionCorners positionCorners(const std::vector<LMCommon::THW>& grids, std::int64_t gridPerSide,
                                std::int64_t mergeSize);

// linear_fc2(act(linear_fc1(x))), both with biases.
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions, GELUKind kind);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  GELUKind kind_;
};

// "norm1", "attn", "norm2", "mlp" with layer norms.
class VisionBlock : public arrays::nn::Module {
 public:
  VisionBlock(const Configuration& configuration);
  std::string typeName() const override { return "VisionBlock"; }
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;
};

// Each m² consecutive rows become one: "norm" (over the joined row with the
// post-shuffle norm, else over each row first), then linear_fc2(exact
// GELU(linear_fc1(x))).
class PatchMerger : public arrays::nn::Module {
 public:
  PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t mergeSize,
              bool usePostShuffleNorm);
  std::string typeName() const override { return "PatchMerger"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  std::int64_t hiddenSize_;
  bool usePostShuffleNorm_;
};

struct VisionOutput {
  // [N / m², out_hidden_size].
  arrays::Array hiddenStates;
  // One array of the same shape per deepstack index reached, in block order.
  std::vector<arrays::Array> deepstackFeatures;
};

class VisionModel : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no tower can be
  // built from.
  explicit VisionModel(const Configuration& configuration);
  std::string typeName() const override { return "VisionModel"; }

  // Patch rows [N, C*T*p*p] and their grids. Throws VLMError::processing
  // when rows and grids disagree.
  VisionOutput operator()(const arrays::Array& pixels, const std::vector<LMCommon::THW>& grids) const;

  // [N, d / 2] rotary angles of every patch (row ids, then column ids).
  arrays::Array rotaryPositionEmbedding(const std::vector<LMCommon::THW>& grids) const;
  // [N, D] learned positions of every patch in merge order.
  arrays::Array interpolatedPositionEmbedding(const std::vector<LMCommon::THW>& grids) const;
  std::int64_t gridPerSide() const { return gridPerSide_; }
  const Configuration& configuration() const { return configuration_; }

 private:
  Configuration configuration_;
  std::int64_t gridPerSide_;
  std::vector<std::int64_t> deepstackIndexes_;
  QwenVL::VisionRotaryEmbedding rotary_;
};

}  // namespace LMVision::Qwen3VLVision
