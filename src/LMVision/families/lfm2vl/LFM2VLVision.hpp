// The LFM2-VL vision tower: each picture arrives as its own grid of
// flattened patches (rows padded to the longest picture of the batch); a
// linear patch embedding, the learned square position table resized with
// the bicubic filter to each picture's grid (rows past the grid repeat its
// first position), SigLIP encoder layers (attention over every row, no
// mask), and a final layer norm.
#pragma once

#include <LMVision/families/lfm2vl/LFM2VLConfiguration.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LMVision::LFM2VLVision {

// A picture's grid in patches: rows, columns.
using PatchGrid = std::pair<std::int64_t, std::int64_t>;

// "patch_embedding" (linear C·P·P → D, biased), "position_embedding"
// (num_patches rows).
class VisionEmbeddings : public arrays::nn::Module {
 public:
  explicit VisionEmbeddings(const LFM2VLConfiguration::VisionConfiguration& configuration, std::int64_t side);
  std::string typeName() const override { return "VisionEmbeddings"; }
  // Pixels [N, M, C·P·P] and one grid per picture (h·w ≤ M) → [N, M, D].
  arrays::Array operator()(const arrays::Array& pixels, const std::vector<PatchGrid>& grids) const;
  // The position table resized to one grid, [h·w, D] in row-major order.
  arrays::Array positions(const PatchGrid& grid) const;

 private:
  std::int64_t width_, side_;
};

// "embeddings", "encoder.layers", "post_layernorm".
class VisionModel : public arrays::nn::Module {
 public:
  explicit VisionModel(const LFM2VLConfiguration& configuration);
  std::string typeName() const override { return "VisionModel"; }
  // The last hidden state after the final norm, [N, M, D].
  arrays::Array operator()(const arrays::Array& pixels, const std::vector<PatchGrid>& grids) const;
};

}  // namespace LMVision::LFM2VLVision
