// An independent forward pass of the LFM2 and LFM2 MoE networks written as
// plain loops in double precision over the tensors of a model folder: the
// gated short convolution over the earlier gated inputs (zeros before the
// start), causal grouped-query attention with per-head RMS norms on queries
// and keys and rotary positions, the w1/w2/w3 and gate/up/down MLPs, and
// the sigmoid-routed experts (a bias that only chooses, renormalised,
// scaled). It reads config.json and model.safetensors itself (float32,
// bfloat16 or affine quantised; experts one by one or stacked) and runs the
// whole prompt without any cache, sharing no code with the models under
// test.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LMTextTesting {

class ReferenceWeights;

struct LFM2ReferencePass {
  std::vector<std::vector<double>> logits;  // [token][vocab]
  // The smallest gap, over every expert layer and token, between the k-th
  // and (k+1)-th choice value (infinite without experts).
  double smallestRouterMargin = 0;
};

LFM2ReferencePass lfm2ReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

// The decoder stack alone over given input rows, for models that hold an
// LFM2 stack under `prefix` (such as "model." or "language_model.model.");
// `config` is the text configuration. Returns the final-normed rows.
std::vector<std::vector<double>> lfm2ReferenceStack(const ReferenceWeights& weights, const nlohmann::json& config,
                                                    const std::string& prefix, std::vector<std::vector<double>> rows,
                                                    double* smallestRouterMargin = nullptr);

}  // namespace LMTextTesting
