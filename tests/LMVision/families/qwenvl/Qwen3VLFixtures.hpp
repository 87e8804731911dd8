// Tiny Qwen3-VL pieces for the tests: a config.json with a two-block tower
// and a two-layer decoder, random weights for any module's parameters, and
// the weights a module holds as the double-precision reference reads them.
#pragma once

#include "Qwen3VLReference.hpp"

#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace VisionTesting {

// Tower: width 32, 2 heads, 3 blocks, patch 4, merge 2, temporal 2, a 4 x 4
// position table, deepstack after blocks 0 and 2. Decoder: width 32, 4 heads
// of 16 over 2 key/value heads, 2 layers, vocabulary 300; picture 290,
// video 291, vision start 288, end 289.
LMCommon::PlainValue tinyQwen3VLConfig();
Qwen3TowerShape tinyQwen3TowerShape();
Qwen3TextShape tinyQwen3TextShape();

// Norm weights near 1, everything else small and centred.
std::map<std::string, arrays::Array> randomQwen3Weights(const arrays::nn::Module& module, std::uint32_t seed);
Qwen3Weights referenceWeightsOf(const arrays::nn::Module& module);

arrays::Array qwen3RandomRows(std::int64_t rows, std::int64_t width, std::uint32_t seed);
Rows qwen3Rows(const arrays::Array& a);
// The largest absolute difference, and the largest absolute expected value.
std::pair<double, double> worstDifference(const Rows& actual, const Rows& expected);

}  // namespace VisionTesting
