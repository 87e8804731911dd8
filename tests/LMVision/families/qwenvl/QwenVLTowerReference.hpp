// An independent forward pass of the Qwen2-VL and Qwen2.5-VL vision towers,
// written as plain loops in double precision. It takes the weights as the
// towers hold them (after loading, quantised layers dequantised) and the
// patch rows, and shares no code with the towers: it never reorders
// patches into windows but lets each patch attend to the patches of its own
// window, frame or run, and groups merge windows in patch order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VisionTesting {

using ReferenceWeights = std::map<std::string, std::vector<double>>;

struct ReferenceGrid {
  std::int64_t t, h, w;
};

struct ReferenceTowerShape {
  bool windowed = false;  // false: Qwen2-VL, true: Qwen2.5-VL
  std::int64_t depth = 0, width = 0, heads = 0, mlpWidth = 0, outWidth = 0;
  std::int64_t patch = 0, temporal = 0, channels = 3, merge = 2;
  std::int64_t windowSize = 0;              // Qwen2.5-VL only, pixels
  std::vector<std::int64_t> fullAttention;  // Qwen2.5-VL only
};

// rows [S][C*T*p*p] -> [S / merge groups][outWidth].
std::vector<std::vector<double>> referenceVisionTower(const ReferenceTowerShape& shape, const ReferenceWeights& weights,
                                                      const std::vector<std::vector<double>>& rows,
                                                      const std::vector<ReferenceGrid>& grids);

}  // namespace VisionTesting
