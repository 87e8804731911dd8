// The Qwen2.5-VL vision tower: as the Qwen2-VL tower, but most blocks attend
// only inside square windows of merged patches (the patches are reordered
// window by window and put back in order at the end), the blocks listed as
// full-attention ones attend inside each frame, the norms are RMS norms and
// the MLP is gated with SiLU. Attention runs segment by segment over the
// window or frame bounds, so no S x S array is ever built.
#pragma once

#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMVision::Qwen25VLVision {

using Configuration = Qwen25VLConfiguration::VisionConfiguration;

// [0, ...]: one bound after every temporal patch of every grid entry.
std::vector<std::int64_t> frameSequenceBounds(const std::vector<LMCommon::THW>& grids);

struct WindowIndex {
  // Merge-group numbers in window order (length S / U).
  std::vector<std::int32_t> order;
  // Patch bounds of the non-empty windows in the reordered sequence,
  // starting with 0.
  std::vector<std::int64_t> bounds;
};

// Additive masks as bounds: attention is confined to [b(i-1), b(i)).
class Attention : public arrays::nn::Module {
 public:
  Attention(std::int64_t dimensions, std::int64_t numHeads);
  std::string typeName() const override { return "Attention"; }
  // x [S, W]; each token sees the tokens of its own segment only.
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;

 private:
  std::int64_t numHeads_;
  float scale_;
};

// down(silu(gate(x)) * up(x)), all three with biases.
class MLP : public arrays::nn::Module {
 public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class Qwen25VLVisionBlock : public arrays::nn::Module {
 public:
  explicit Qwen25VLVisionBlock(const Configuration& configuration);
  std::string typeName() const override { return "Qwen25VLVisionBlock"; }
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;
};

// RMS-normed ln_q, then each m*m consecutive rows concatenated and passed
// through linear, exact GELU, linear.
class PatchMerger : public arrays::nn::Module {
 public:
  PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize);
  std::string typeName() const override { return "PatchMerger"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  std::int64_t hiddenSize_;
};

class VisionModel : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no tower can be
  // built from (among them a window of no merged patch).
  explicit VisionModel(const Configuration& configuration);
  std::string typeName() const override { return "VisionModel"; }

  // Patch rows [S, C*T*p*p] and their grids -> [S / U, out_hidden_size], in
  // patch order. Throws VLMError::processing when rows and grids disagree.
  arrays::Array operator()(const arrays::Array& pixels, const std::vector<LMCommon::THW>& grids) const;
  arrays::Array positionAngles(const std::vector<LMCommon::THW>& grids) const;
  WindowIndex windowIndex(const std::vector<LMCommon::THW>& grids) const;
  bool isFullAttentionBlock(std::int64_t index) const;

 private:
  std::int64_t spatialMergeSize_;
  std::int64_t windowSize_;
  std::int64_t patchSize_;
  std::int64_t spatialMergeUnit_;
  std::vector<std::int64_t> fullattBlockIndexes_;
  QwenVL::VisionRotaryEmbedding rotary_;
};

}  // namespace LMVision::Qwen25VLVision
