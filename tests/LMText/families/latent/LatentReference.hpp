// An independent forward pass of the DeepseekV2, DeepseekV3 and GLM4 MoE
// Lite architectures, written as plain loops in double precision over the
// tensors of a model folder: the latent attention in its decompressed form
// (keys and values expanded by "kv_b_proj" for every family, GLM4 MoE Lite
// included), each family's router and experts. It reads config.json and
// model.safetensors itself and runs the whole prompt without a cache, so it
// shares no code with the models under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

struct LatentReferencePass {
  std::vector<std::vector<double>> logits;  // [token][vocab]
  // The smallest gap, over every routed layer and token, between the k-th
  // and the (k+1)-th choice value: how far the routing is from a tie.
  double smallestRouterMargin = 1e300;
};

LatentReferencePass latentReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
