// The Qwen2-VL vision tower: patch rows of one request's images and video
// frames in, one embedding per 2 x 2 group of patches out, in the language
// model's width. Also what the Qwen2.5-VL tower is built on: the rotary
// angles over a patch grid, the cleaning of vision weights, and the blocks
// and merger with the options it turns on.
#pragma once

#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMVision {

// Per patch, the angles of its row id followed by those of its column id:
// [S, 2 * table width], patches in the processor's merge-window order, every
// temporal patch reusing the spatial ids. Every h and w must be a multiple
// of `mergeSize` (checkVisionGrid makes sure).
arrays::Array visionPositionAngles(const std::vector<LMCommon::THW>& grids, std::int64_t mergeSize,
                                   const QwenVL::VisionRotaryEmbedding& rotary);

// Throws VLMError::processing, naming the sizes, unless the patch rows
// [S, rowWidth] match the grids: every entry positive with h and w multiples
// of `mergeSize`, S = sum of t*h*w, S a multiple of `groupSize` (the
// merger's rows per output row).
void checkVisionGrid(const arrays::Array& pixels, std::int64_t rowWidth, const std::vector<LMCommon::THW>& grids,
                     std::int64_t mergeSize, std::int64_t groupSize);

// Drops keys containing "position_id" and brings a channels-first
// "patch_embed.proj.weight" to the channels-last layout. Throws
// VLMError::processing for a patch weight that has not five axes.
LMCommon::WeightMap sanitizeVisionWeights(LMCommon::WeightMap weights);

namespace Qwen2VLVision {

using Configuration = Qwen2VLConfiguration::VisionConfiguration;

// The shape of one vision block, so the Qwen2.5-VL tower is these blocks
// with two switches.
struct BlockLayout {
  std::int64_t dimensions = 0;
  std::int64_t numHeads = 0;
  std::int64_t mlpWidth = 0;
  // RMS norms in place of layer norms ("norm1", "norm2").
  bool rmsNorms = false;
  // down_proj(silu(gate_proj(x)) * up_proj(x)) in place of
  // fc2(fast GELU(fc1(x))).
  bool gatedMLP = false;
};

// "qkv" (E -> 3E) and "proj" (E -> E), both with biases.
class Attention : public arrays::nn::Module {
 public:
  Attention(std::int64_t dimensions, std::int64_t numHeads);
  std::string typeName() const override { return "Attention"; }
  // x [S, E]; each token sees the tokens of its own segment [b(i-1), b(i))
  // of `bounds` (which start with 0 and end with S) only. Segments of one
  // length run as one batch; otherwise one after the other, so no S x S
  // array is ever built.
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;

 private:
  std::int64_t numHeads_;
  float scale_;
};

// fc2(fast GELU(fc1(x))).
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// down_proj(silu(gate_proj(x)) * up_proj(x)), all three with biases.
class GatedMLP : public arrays::nn::Module {
 public:
  GatedMLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "GatedMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "norm1", "attn", "norm2", "mlp": x + attn(norm1(x)), then h + mlp(norm2(h)).
class VisionBlock : public arrays::nn::Module {
 public:
  explicit VisionBlock(const BlockLayout& layout);
  std::string typeName() const override { return "VisionBlock"; }
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;

 private:
  bool rmsNorms_;
  bool gatedMLP_;
};

// "ln_q" (a layer norm, or an RMS norm), then each mergeSize² consecutive
// rows concatenated and passed through linear, exact GELU, linear.
class PatchMerger : public arrays::nn::Module {
 public:
  PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t mergeSize = 2,
              bool rmsNorm = false);
  std::string typeName() const override { return "PatchMerger"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  std::int64_t hiddenSize_;
  bool rmsNorm_;
};

class VisionModel : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no tower can be
  // built from.
  explicit VisionModel(const Configuration& configuration);
  std::string typeName() const override { return "VisionModel"; }

  // Patch rows [S, C*T*p*p] and their grids -> [S / 4, hidden_size], in
  // patch order. Throws VLMError::processing when rows and grids disagree.
  arrays::Array operator()(const arrays::Array& pixels, const std::vector<LMCommon::THW>& grids) const;
  arrays::Array positionAngles(const std::vector<LMCommon::THW>& grids) const;

 private:
  std::int64_t spatialMergeSize_;
  QwenVL::VisionRotaryEmbedding rotary_;
};

}  // namespace Qwen2VLVision

}  // namespace LMVision
