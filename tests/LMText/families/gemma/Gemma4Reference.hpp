// An independent forward pass of the Gemma 4 text network written as plain
// loops in double precision over the tensors of a float model folder: the
// scaled embedding and per-layer inputs, sliding and full attention (plain
// and partial rotation, weightless value norm, keys as values), the
// KV-shared layers attending with the keys and values of the last earlier
// layer of their kind, the dense feed-forward and the routed experts, the
// layer scalars and the capped logits. It reads config.json (text settings
// at the top level or under "text_config") and model.safetensors (weight
// names as published, with or without the "model.language_model." form of
// the wrapper) and runs the whole prompt at once without any cache, sharing
// no code with the model under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace LMTextTesting {

// Logits [token][vocab] of one pass over `tokens` from position 0.
std::vector<std::vector<double>> gemma4ReferenceLogits(const std::filesystem::path& folder,
                                                       const std::vector<std::int32_t>& tokens);

// A pass as the vision-language model runs one: rows that stand in for the
// scaled embedding at their positions (soft tokens of pictures and video),
// the ids the per-layer table is read at (`tokens` when empty), and vision
// groups (one per position, -1 for none) whose positions also attend to
// each other both ways.
struct Gemma4ReferenceInput {
  std::vector<std::int32_t> tokens;
  std::map<std::size_t, std::vector<double>> embeddings;
  std::vector<std::int32_t> perLayerTokens;
  std::vector<int> groups;
};
std::vector<std::vector<double>> gemma4ReferenceLogits(const std::filesystem::path& folder,
                                                       const Gemma4ReferenceInput& input);

}  // namespace LMTextTesting
