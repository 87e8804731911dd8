// The GLM-OCR vision tower: patch rows embedded by a strided 3-D
// convolution, pre-norm blocks with per-head RMS-normed queries and keys,
// two-dimensional rotary positions and attention within each frame of each
// picture, then a final RMS norm, a strided convolution that turns every
// merge window into one feature, and a gated projection.
#pragma once

#include <LMVision/families/glmocr/GlmOcrConfiguration.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMVision::GlmOcrVision {

// Frame boundaries: 0, then the running patch count after every frame.
std::vector<std::int64_t> cumulativeSequenceLengths(const std::vector<LMCommon::THW>& grids);

class Attention : public arrays::nn::Module {
 public:
  Attention(std::int64_t hidden, std::int64_t heads, float eps);
  std::string typeName() const override { return "Attention"; }
  // x [N, hidden]; angles [N, hd / 2].
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;

 private:
  std::int64_t heads_;
  float scale_;
};

class Block : public arrays::nn::Module {
 public:
  explicit Block(const GlmOcrConfiguration::VisionConfiguration& c);
  std::string typeName() const override { return "GlmOcrVisionBlock"; }
  arrays::Array operator()(const arrays::Array& x, const std::vector<std::int64_t>& bounds,
                           const arrays::Array& angles) const;
};

// proj, exact-GELU layer norm, then down(silu(gate) × up).
class PatchMerger : public arrays::nn::Module {
 public:
  PatchMerger(std::int64_t width, std::int64_t innerWidth);
  std::string typeName() const override { return "PatchMerger"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class VisionModel : public arrays::nn::Module {
 public:
  explicit VisionModel(const GlmOcrConfiguration::VisionConfiguration& c);
  std::string typeName() const override { return "VisionModel"; }

  // Patch rows [N, C·T·P·P] in merge-window order and their grids ->
  // features [N / m², out_hidden_size]. Throws VLMError::processing when
  // the rows and grids do not agree.
  arrays::Array operator()(const arrays::Array& patches, const std::vector<LMCommon::THW>& grids) const;
  // [N, hd / 2]: row angles then column angles of every patch.
  arrays::Array rotaryPositionEmbedding(const std::vector<LMCommon::THW>& grids) const;

  std::int64_t spatialMergeSize() const { return mergeSize_; }
  // The patch convolution's weight type, which pixels are converted to.
  arrays::Dtype patchWeightType() const;

 private:
  std::int64_t mergeSize_, hidden_, rowWidth_;
  QwenVL::VisionRotaryEmbedding rotary_;
};

}  // namespace LMVision::GlmOcrVision
