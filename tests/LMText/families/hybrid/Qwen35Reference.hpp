// An independent forward pass of the Qwen3.5 text network written as plain
// loops in double precision over the tensors of a model folder: the gated
// delta rule step by step from a zero state, the causal depthwise
// convolution over the window of earlier inputs, gated attention with
// partial rotary embedding, the gated output norm, and the dense MLP or the
// routed experts with their gated shared expert. It reads config.json (text
// settings at top level or under "text_config") and model.safetensors
// itself (float32, bfloat16 or affine quantised; the published or the
// converted checkpoint form; fused or switch-layer experts) and runs the
// whole prompt without any cache, sharing no code with the model under test.
// Qwen3-Next folders ("model_type" "qwen3_next") are read with their own
// layout: the combined per-key-head input projections, top-level rotary
// keys, experts only where the layer rule puts them, one tensor per expert
// as published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

struct Qwen35ReferencePass {
  std::vector<std::vector<double>> logits;  // [token][vocab]
  // The smallest gap, over every sparse layer and token, between the k-th
  // and (k+1)-th router logit (infinite without experts).
  double smallestRouterMargin = 0;
};

Qwen35ReferencePass qwen35ReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
