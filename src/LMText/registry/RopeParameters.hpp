// Readings of a "rope_parameters" map shared by the families that keep the
// rotary base and the attention temperature there: the base its
// "rope_theta" entry gives, and the position-dependent query factors
// 1 + beta ln(1 + floor(p / M)) of "llama_4_scaling_beta" (beta) and
// "original_max_position_embeddings" (M).
#pragma once

#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace LMText {

// The map's "rope_theta" when it converts to a float, else `fallback`.
float ropeParametersBase(const std::optional<LMCommon::RoPEScalingConfig>& parameters, float fallback);

// Beta and M when both entries are present and convert (beta to a float,
// M to an integer); an entry that does not convert counts as absent.
std::optional<std::pair<float, std::int64_t>> llama4ScalingSettings(
    const std::optional<LMCommon::RoPEScalingConfig>& parameters);

// The factors of positions offset ... offset + length - 1 as an array
// [length, 1], computed in float32 and cast to `dtype`; all ones without
// settings.
arrays::Array llama4AttentionScale(std::int64_t offset, std::int64_t length,
                                   const std::optional<std::pair<float, std::int64_t>>& settings, arrays::Dtype dtype);

}  // namespace LMText
