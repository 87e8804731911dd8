// An independent forward pass of the Qwen3MoE, Mixtral, OlmoE and PhiMoE
// architectures, written as plain loops in double precision over the
// tensors of a model folder, routing included. It reads config.json and
// model.safetensors itself (float32, bfloat16 or affine quantised with
// bfloat16 scales; experts one tensor per expert or stacked) and runs the
// whole prompt at once without any cache, so it shares no code with the
// models under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

struct MoEReferencePass {
  // [token][vocab].
  std::vector<std::vector<double>> logits;
  // Per layer (empty for a dense layer), per token: the chosen experts in
  // increasing order.
  std::vector<std::vector<std::vector<int>>> chosenExperts;
  // Per layer, per token: the input of the layer's feed-forward (the
  // post-attention-normed hidden state).
  std::vector<std::vector<std::vector<double>>> feedForwardInputs;
  // The smallest gap, over every sparse layer and token, between the k-th
  // and the (k+1)-th ranking score of the router.
  double smallestRouterMargin = 0;
};

MoEReferencePass moeReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens);

}  // namespace LMTextTesting
