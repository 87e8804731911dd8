// The three rotary positions (time, height, width) of every prompt token for
// the Qwen3-VL, Qwen3-VL MoE and Qwen3.5 language models, and the per-row
// delta that lets decoding continue them with plain positions. Text advances
// the three axes together; the placeholders of one picture or clip share a
// start and spread over its t x (h / m) x (w / m) grid of merged patches.
#pragma once

#include <LMVision/families/qwenvl/Qwen2VLRopeIndex.hpp>

#include <LMCommon/input/LMInput.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace LMVision {

struct Qwen3VLTokenIds {
  std::int64_t image = 0, video = 0, visionStart = 0;
};

// Without any grid list every axis is l + offset and every delta the offset.
// With grid lists (even empty ones) rows are numbered as above; a row whose
// last vision-start token is its last token (or a one-token row) keeps all
// positions at 1, as do masked-out tokens (which still take their index).
// Grids running out end the walk: the rest is numbered as text. Throws
// std::invalid_argument for a merge size below 1 or ids that are not [B, L].
RopeIndex qwen3VLRopeIndex(const arrays::Array& inputIds, const std::optional<std::vector<LMCommon::THW>>& imageGrids,
                           const std::optional<std::vector<LMCommon::THW>>& videoGrids, std::int64_t mergeSize,
                           const Qwen3VLTokenIds& ids, const std::optional<arrays::Array>& attentionMask,
                           std::int64_t positionOffset);

}  // namespace LMVision
