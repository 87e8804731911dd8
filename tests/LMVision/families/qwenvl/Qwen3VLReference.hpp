// An independent double-precision forward pass of the Qwen3-VL vision tower
// and of a whole Qwen3-VL model over one prompt row: plain loops over the
// weights as the model holds them (keys without the "vision_tower." or
// "language_model." prefix for the tower, with them for the model), sharing
// no code with the model. The tower attends frame by frame; the decoder uses
// the interleaved three-axis rotary angles and adds the deepstack rows at the
// placeholder positions of its first layers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VisionTesting {

using Qwen3Weights = std::map<std::string, std::vector<double>>;
using Rows = std::vector<std::vector<double>>;

struct Qwen3Grid {
  std::int64_t t, h, w;
};

struct Qwen3TowerShape {
  std::int64_t depth = 0, width = 0, heads = 0, mlpWidth = 0, outWidth = 0;
  std::int64_t patch = 0, temporal = 0, channels = 3, merge = 2, gridPerSide = 0;
  std::vector<std::int64_t> deepstack;
};

struct Qwen3TowerResult {
  Rows hidden;
  std::vector<Rows> deepstack;
};

// `prefix` is put before every weight key ("" or "vision_tower.").
Qwen3TowerResult qwen3ReferenceTower(const Qwen3TowerShape& shape, const Qwen3Weights& weights, const Rows& rows,
                                     const std::vector<Qwen3Grid>& grids, const std::string& prefix = "");

struct Qwen3TextShape {
  std::int64_t hidden = 0, layers = 0, intermediate = 0, heads = 0, kvHeads = 0, headDim = 0, vocabulary = 0;
  double ropeTheta = 1e6, eps = 1e-6;
  std::vector<std::int64_t> mropeSection;
  std::int64_t imageToken = 0, videoToken = 0, visionStart = 0;
  // Layers whose feed-forward routes each token to its k best experts
  // ("mlp.gate", "mlp.switch_mlp."), the chosen scores renormalised when
  // normTopK; and an untied head ("language_model.lm_head.weight").
  std::vector<bool> sparseLayers;
  std::int64_t expertsPerToken = 0;
  bool normTopK = true;
  bool tied = true;
};

// Logits [tokens][vocabulary] of one prompt row whose pictures (patch rows
// and grids in prompt order) stand behind its placeholders.
Rows qwen3ReferenceLogits(const Qwen3TowerShape& tower, const Qwen3TextShape& text, const Qwen3Weights& weights,
                          const std::vector<std::int64_t>& tokens, const Rows& rows,
                          const std::vector<Qwen3Grid>& grids);

}  // namespace VisionTesting
