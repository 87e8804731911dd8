// An independent forward pass of the Mamba2, FalconH1, GraniteMoeHybrid,
// NemotronH and Jamba networks written as plain loops in double precision
// over the tensors of a model folder: the state-space recurrence position by
// position from a zero state (state ← exp(A·dt)·state + dt·x ⊗ B,
// y = state·C + D·x; Jamba's with a decay and input per channel and state
// column), the causal depthwise convolution over the earlier inputs, causal
// attention with rotary positions or none, the gated norms (whole or by
// group), and the MLPs and routed experts (softmax or sigmoid routers, the
// latter with a choosing bias and group limits).
// It reads config.json and model.safetensors itself (float32, bfloat16 or
// affine quantised; FalconH1 published with its multipliers still to fold,
// or converted) and runs the whole prompt without any cache, sharing no
// code with the models under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

struct SSMReferencePass {
  std::vector<std::vector<double>> logits;  // [token][vocab]
  // The smallest gap, over every expert layer and token, between the k-th
  // and (k+1)-th router logit (choice value for sigmoid routers, and between
  // the last kept and the first dropped group's score with group limits;
  // infinite without experts).
  double smallestRouterMargin = 0;
};

SSMReferencePass ssmReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
