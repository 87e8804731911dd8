// An independent forward pass of the AfMoE, BailingMoe, GLM4 MoE, MiniMax
// and MiMoV2Flash architectures, written as plain loops in double precision
// over the tensors of a model folder, routing included. It reads config.json
// and model.safetensors itself (float32, bfloat16, or affine quantised;
// experts stacked) and runs the whole prompt at once without any cache, so
// it shares no code with the models under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

struct RoutedReferencePass {
  // [token][vocab].
  std::vector<std::vector<double>> logits;
  // The smallest gap, over every routed layer and token, between the k-th
  // and the (k+1)-th choice value: how far the routing is from a tie.
  double smallestRouterMargin = 1e300;
};

RoutedReferencePass routedReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
