// An independent forward pass of the Helium, Granite, InternLM2, Cohere,
// ERNIE 4.5, GLM-4, Hunyuan, Apertus, EXAONE 4, BitNet and Lille-130m
// architectures, written as plain loops
// in double precision over the tensors of a model folder. It reads
// config.json and model.safetensors itself (float32, bfloat16 or affine
// quantised with bfloat16 scales) and runs the whole prompt at once without
// any cache, so it shares no code with the models under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

// Logits [tokens.size()][vocab] of one pass over `tokens` from position 0.
std::vector<std::vector<double>> referenceLogits(const std::filesystem::path& folder,
                                                 const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
