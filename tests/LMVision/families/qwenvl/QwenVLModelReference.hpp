// An independent double-precision forward pass of a whole Qwen2-VL or
// Qwen2.5-VL model over one prompt row with pictures: the vision tower (the
// tower reference), the features written over the placeholder tokens, the
// three position streams and the Qwen2 decoder with its tied output head.
// Plain loops over the weights as the model holds them; no cache.
#pragma once

#include "QwenVLTowerReference.hpp"

#include <cstdint>
#include <vector>

namespace VisionTesting {

struct ReferenceTextShape {
  std::int64_t hidden = 0, layers = 0, intermediate = 0, heads = 0, kvHeads = 0, vocabulary = 0;
  double ropeTheta = 10000;
  std::vector<std::int64_t> mropeSection;
  std::int64_t imageToken = 0;
};

// Logits [tokens][vocabulary]. `rows` and `grids` are the pictures' patch
// rows and grids in prompt order.
std::vector<std::vector<double>> referenceQwenVLLogits(const ReferenceTowerShape& tower, const ReferenceTextShape& text,
                                                       const ReferenceWeights& weights,
                                                       const std::vector<std::int64_t>& tokens,
                                                       const std::vector<std::vector<double>>& rows,
                                                       const std::vector<ReferenceGrid>& grids);

}  // namespace VisionTesting
