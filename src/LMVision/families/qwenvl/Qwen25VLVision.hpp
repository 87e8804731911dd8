// The Qwen2.5-VL vision tower: the Qwen2-VL tower's blocks with RMS norms
// and a SiLU-gated MLP, where most blocks attend only inside square windows
// of merged patches (the patches are reordered window by window and put back
// in order at the end) and the blocks listed as full-attention ones attend
// inside each frame; the merger's norm is an RMS norm too.
#pragma once

#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>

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
