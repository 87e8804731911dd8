// The MuseGlimmer vision tower ("vision_tower") and adapter
// ("vision_adapter"): patch rows embedded linearly plus the learned square
// position table resampled bilinearly to each picture's grid, pre-norm
// blocks with a 2-D rotary embedding that attend inside s × s windows of
// patches or inside whole frames, a final norm, a merge of each m × m block
// of patches into one token, and two exact-GELU layers. Window order,
// split points, position pairs and interpolation weights are worked out on
// the CPU once per call and shared by every block.
#pragma once

#include <LMVision/families/museglimmer/MuseGlimmerConfiguration.hpp>

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMVision::MuseGlimmerVision {

// Where each attention chunk starts and ends, in rows of the tower's order.
struct WindowPlan {
  // Rows in window order; empty when that order is the grid order.
  std::vector<std::int32_t> permutation;
  // 0, the end of each non-empty window, …, the row count.
  std::vector<std::int64_t> boundaries;
};

// 0, then the end of every frame of every grid.
std::vector<std::int64_t> frameBoundaries(const std::vector<LMCommon::THW>& grids);
// Windows of s × s patches, frame by frame, row-major over the windows.
WindowPlan windowIndex(const std::vector<LMCommon::THW>& grids, std::int64_t side);
// (column + 1, row + 1) per row in grid order, int32 [N, 2].
arrays::Array positionIds(const std::vector<LMCommon::THW>& grids);
// For each of n output positions, the two table entries either side and
// the fraction towards the second, flags saying whether each lies inside
// the table of `side` entries.
struct AxisSample {
  std::int64_t first, second;
  float fraction;
  bool firstInside, secondInside;
};
std::vector<AxisSample> bilinearAxisSamples(std::int64_t n, std::int64_t side);
// [t·h·w, D] blocks → [Σ t·(h/m)·(w/m), m·m·D]: each token's features by
// channel, then row, then column within the block.
arrays::Array mergePatches(const arrays::Array& h, const std::vector<LMCommon::THW>& grids, std::int64_t m);

// "patch_embedding" (no bias) and "position_embedding_table".
class PatchEmbedder : public arrays::nn::Module {
 public:
  explicit PatchEmbedder(const MuseGlimmerVisionConfiguration& configuration);
  std::string typeName() const override { return "MuseGlimmerPatchEmbedder"; }
  // The table resampled to every grid, frames repeating their first, [N, D].
  arrays::Array interpolatedPositions(const std::vector<LMCommon::THW>& grids) const;

 private:
  std::int64_t side_;
};

class VisionModel : public arrays::nn::Module {
 public:
  // Refuses what MuseGlimmerVisionConfiguration::validate refuses.
  explicit VisionModel(const MuseGlimmerVisionConfiguration& configuration);
  std::string typeName() const override { return "MuseGlimmerVisionModel"; }
  // Pixels [N, T·3·p·p], one grid per picture → [N / m², m²·D]. Grids that
  // are not multiples of the merge size, rows that do not add up, or no
  // grid at all fail with VLMError::processing.
  arrays::Array operator()(const arrays::Array& pixels, const std::vector<LMCommon::THW>& grids) const;
  const MuseGlimmerVisionConfiguration& configuration() const { return configuration_; }

 private:
  MuseGlimmerVisionConfiguration configuration_;
};

// gelu(fc2(gelu(fc1(x)))), no biases.
class VisionAdapter : public arrays::nn::Module {
 public:
  VisionAdapter(std::int64_t outHiddenSize, std::int64_t projectorHiddenSize);
  std::string typeName() const override { return "MuseGlimmerVisionAdapter"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

}  // namespace LMVision::MuseGlimmerVision
