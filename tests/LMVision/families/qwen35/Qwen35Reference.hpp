// An independent double-precision forward pass of a whole Qwen3.5
// vision-language model over one prompt row: plain loops over the weights as
// the model holds them (keys below "vision_tower." and "language_model."),
// sharing no code with the model. The tower is the Qwen3-VL reference; the
// decoder runs the gated delta rule token by token from a zero state after
// a causal depthwise convolution, and gated attention whose first channels
// turn by interleaved time, height and width angles; the feed-forward is a
// gated MLP or routed experts with a gated shared expert.
#pragma once

#include "families/qwenvl/Qwen3VLReference.hpp"

#include <cstdint>
#include <vector>

namespace VisionTesting {

struct Qwen35TextShape {
  std::int64_t hidden = 0, layers = 0, interval = 0, intermediate = 0, vocabulary = 0;
  std::int64_t heads = 0, kvHeads = 0, headDim = 0, rotary = 0;
  std::int64_t keyHeads = 0, valueHeads = 0, keyHeadDim = 0, valueHeadDim = 0, convKernel = 0;
  std::int64_t experts = 0, expertsPerToken = 0;
  bool normTopK = true, tied = false;
  double ropeTheta = 1e5, eps = 1e-6;
  std::vector<std::int64_t> mropeSection;
  std::int64_t imageToken = 0, videoToken = 0, visionStart = 0;
};

// Logits [tokens][vocabulary] of one prompt row whose pictures (patch rows
// and grids in prompt order) stand behind its placeholders.
Rows qwen35ReferenceLogits(const Qwen3TowerShape& tower, const Qwen35TextShape& text, const Qwen3Weights& weights,
                           const std::vector<std::int64_t>& tokens, const Rows& rows,
                           const std::vector<Qwen3Grid>& grids);

}  // namespace VisionTesting
