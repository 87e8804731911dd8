// Tiny random-weight folders of the DeepseekV2, DeepseekV3 and GLM4 MoE
// Lite families: a config.json of each family's own keys (three layers of
// width 64, two heads, a latent of 32, rotary parts of 16 and position-free
// parts of 32, eight experts choosing two in four groups keeping two, one
// shared expert, the first layer dense), model.safetensors drawn from a
// fixed seed (float32, or affine 4-bit in groups of 32 with the routers kept
// in float32), GLM4 MoE Lite with the joint "kv_b_proj" its checkpoints
// store, experts stacked or one tensor per expert, and the tiny tokenizer.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace LMTextTesting {

enum class LatentFormat { float32, affine4 };

struct LatentFolderOptions {
  std::string modelType;  // "deepseek_v2", "deepseek_v3", "glm4_moe_lite"
  LatentFormat format = LatentFormat::float32;
  bool perExpert = false;
  std::uint64_t seed = 1;
  // Members merged over the family's tiny config.json (null removes one).
  std::string configPatch = {};
};

std::string latentConfigJSON(const LatentFolderOptions& options);

// The checkpoint's tensors, drawn for the parameters of the model the
// configuration builds.
std::map<std::string, arrays::Array> latentWeights(const LatentFolderOptions& options);

void writeLatentFolder(const std::filesystem::path& folder, const LatentFolderOptions& options);
void writeLatentFolder(const std::filesystem::path& folder, const LatentFolderOptions& options,
                       const std::map<std::string, arrays::Array>& weights);

}  // namespace LMTextTesting
