// Tiny Qwen3.5 vision-language models for the tests: the tiny Qwen3-VL tower
// before a four-layer hybrid decoder (delta-net layers 0 and 2, gated
// attention on 1 and 3, half of each 16-wide head rotated), dense or with
// four routed experts, random weights; prompts with picture blocks.
#pragma once

#include "Qwen35Reference.hpp"
#include "families/qwenvl/Qwen3VLFixtures.hpp"

#include <LMVision/families/qwen35/Qwen35Model.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/input/LMInput.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace VisionTesting {

inline constexpr std::int32_t qwen35Pad = 290, qwen35VisionStart = 288, qwen35VisionEnd = 289;

LMCommon::PlainValue tinyQwen35Config(bool experts);
Qwen35TextShape tinyQwen35TextShape(bool experts);
// Built through the vision registry's row ("qwen3_5" or "qwen3_5_moe").
std::shared_ptr<LMVision::Qwen35> tinyQwen35(bool experts, std::uint32_t seed);

struct Qwen35Picture {
  LMCommon::THW grid;
  arrays::Array rows;  // [h · w, 96] patch rows
};
Qwen35Picture qwen35Picture(std::int64_t h, std::int64_t w, std::uint32_t seed);
// Text ids cycling below the special ones, each picture's block at its
// position.
std::vector<std::int32_t> qwen35Prompt(std::int64_t length,
                                       const std::vector<std::pair<std::int64_t, Qwen35Picture>>& at);
LMCommon::LMInput qwen35Input(const std::vector<std::int32_t>& ids, const std::vector<Qwen35Picture>& pictures);
LMCommon::PrefillParameters qwen35Steps(std::int64_t size);
std::vector<float> qwen35LastRow(const arrays::Array& logits);
float qwen35Worst(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace VisionTesting
