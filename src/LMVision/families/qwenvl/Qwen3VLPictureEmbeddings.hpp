// The pictures and clips of a prompt through the Qwen3-VL tower, their rows
// written over the placeholder tokens' embeddings: shared by the Qwen3-VL,
// Qwen3-VL MoE and Qwen3.5 models, each raising its own error for a count
// mismatch.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace LMVision {

struct Qwen3VLPictureEmbeddings {
  // The image pixels then the video pixels, in the tower's weight type.
  std::optional<arrays::Array> pixels;
  std::optional<std::vector<LMCommon::THW>> imageGrids, videoGrids;
  // [B, L, D]; absent without pixels and grids.
  std::optional<arrays::Array> merged;
  // Ascending flat indices of the placeholders.
  std::vector<std::int64_t> visualPositions;
  // One [rows, D] array per deepstack merger, in the embeddings' type.
  std::vector<arrays::Array> deepstack;
  // (placeholders, rows) when they differ; nothing else is then set past the
  // grids, and the tower has not run.
  std::optional<std::pair<std::int64_t, std::int64_t>> mismatch;

  // Pixels and at least one grid: there is something to merge.
  bool hasPictures() const;
};

struct Qwen3VLPlaceholders {
  std::int64_t image = 0, video = 0, spatialMergeSize = 1;
};

// The input's pixels (in the tower's weight type) and grids.
Qwen3VLPictureEmbeddings collectQwen3VLPictures(const LMCommon::LMInput& input,
                                                const Qwen3VLVision::VisionModel& tower);

// For collected pictures: the placeholders of `tokens` [B, L], then (when
// their count matches) the tower's rows written over `embeddings`
// [B, L, D], the token embeddings of `tokens`.
void mergeQwen3VLPictures(Qwen3VLPictureEmbeddings& pictures, const arrays::Array& tokens,
                          const arrays::Array& embeddings, const Qwen3VLVision::VisionModel& tower,
                          const Qwen3VLPlaceholders& placeholders);

}  // namespace LMVision
