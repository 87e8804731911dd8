// Tiny random-weight folders of the AfMoE, BailingMoe, GLM4 MoE, MiniMax and
// MiMoV2Flash families: a config.json of each family's own keys (two to
// four layers of width 64, eight experts choosing two, sliding layers with a
// window of 4 where the family has them, group-limited choice where it has
// groups), model.safetensors drawn from a fixed seed (float32, bfloat16 or
// affine 4-bit in groups of 32 over float32, the routers never quantised),
// with the experts stacked or one tensor per expert under the names the
// published checkpoints use, and the tiny tokenizer.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace LMTextTesting {

enum class RoutedFormat { float32, bfloat16, affine4 };

struct RoutedFolderOptions {
  std::string modelType;  // "afmoe", "bailing_moe", "glm4_moe", "minimax", "mimo_v2_flash"
  RoutedFormat format = RoutedFormat::float32;
  bool perExpert = false;
  std::uint64_t seed = 1;
  // Members merged over the family's tiny config.json (null removes one).
  std::string configPatch = {};
};

// The family's tiny config.json with the patch applied (and "quantization"
// for 4-bit folders).
std::string routedConfigJSON(const RoutedFolderOptions& options);

// The checkpoint's tensors in the chosen form, drawn for the parameters of
// the model the configuration builds.
std::map<std::string, arrays::Array> routedWeights(const RoutedFolderOptions& options);

// Writes config.json, model.safetensors (the given tensors, or
// routedWeights) and the tokenizer files into `folder`.
void writeRoutedFolder(const std::filesystem::path& folder, const RoutedFolderOptions& options);
void writeRoutedFolder(const std::filesystem::path& folder, const RoutedFolderOptions& options,
                       const std::map<std::string, arrays::Array>& weights);

}  // namespace LMTextTesting
