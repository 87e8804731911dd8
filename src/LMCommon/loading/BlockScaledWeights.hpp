// Checkpoint weights stored with one inverse scale per 128 × 128 block (the
// "weight_scale_inv" grids of 8-bit floating-point checkpoints): each such
// weight multiplied block by block while the model sanitises its weights, so
// inference never sees the scales. The 8-bit codes themselves are decoded to
// numbers by the loader before sanitising (decodeFP8Tensor).
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <cstdint>

namespace LMCommon {

inline constexpr std::int64_t kScaleBlock = 128;

// W [m, n] times its grid S [ceil(m / 128), ceil(n / 128)]: W padded with
// zeros to whole blocks, every block multiplied by its own scale in
// float32, cropped back to [m, n] and stored as bfloat16 (float32 when W is
// float32). Throws ModelFactoryError::invalidConfiguration
// naming `key` for another rank or a grid that does not match the blocks.
arrays::Array dequantizeScaledBlocks(const arrays::Array& weight, const arrays::Array& inverseScales,
                                     const std::string& key);

// A new map in which every "<w>weight_scale_inv" entry whose weight
// "<w>weight" is present replaces that weight with its dequantised form,
// whatever order the entries are visited in (a raw weight never overwrites
// its dequantised form); a grid without its weight is dropped and every
// other entry copied. An empty input is returned as it is.
WeightMap dequantizeBlockScaledWeights(const WeightMap& weights);

}  // namespace LMCommon
