// The three rotary positions (temporal, height, width) of every prompt token
// for the Qwen2-VL and Qwen2.5-VL language models, and the per-row delta that
// lets decoding continue them. Text advances all three streams together;
// the placeholder tokens of an image or video take their merged patch's
// coordinates, so a grid of t x gh x gw merged patches spans only
// max(t, gh, gw) positions.
#pragma once

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace LMVision {

struct RopeIndex {
  // [3, B, L] int32: rows temporal, height, width.
  arrays::Array positionIds;
  // [B] int32: largest position + 1 - token count, per row.
  arrays::Array ropeDeltas;
};

// Preconditions (met by the processors): mergeSize >= 1, each image or video
// is announced by exactly t * (h / m) * (w / m) consecutive placeholders, and
// every position fits 32 bits. Grid lists shorter than the placeholders end
// the walk: the rest of the row is numbered as text.
RopeIndex ropeIndex(const arrays::Array& inputIds, const std::optional<std::vector<LMCommon::THW>>& imageGrids,
                    const std::optional<std::vector<LMCommon::THW>>& videoGrids, std::int64_t mergeSize,
                    std::int64_t imageTokenId, std::int64_t videoTokenId, std::int64_t positionOffset = 0);

}  // namespace LMVision
