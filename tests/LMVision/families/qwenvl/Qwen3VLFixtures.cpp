/*
 * Supplies the small models, weights and comparisons with which tests check a Qwen3-VL module
 * against a double-precision reference. The same dimensions are stated twice, once as config JSON
 * for the module and once as shape structs for the reference, and the two must be changed
 * together. A test typically builds a module, fills it from randomQwen3Weights, and hands the
 * reference the same numbers through referenceWeightsOf. Random rows stand in for picture patches,
 * and qwen3Rows turns arrays into the reference's row form. Randomness comes only from the seeds
 * passed in, so runs are repeatable.
 */
#include "Qwen3VLFixtures.hpp"

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace VisionTesting {

using arrays::Array;

LMCommon::PlainValue tinyQwen3VLConfig() {
  // Several numbers depend on each other. The mrope sections 2 + 3 + 3 must cover half of head_dim
  // 16, the 16 position embeddings form the 4 x 4 table, the tower's output width equals the
  // decoder's hidden size of 32, and the special ids 288 to 291 stay below the vocabulary of 300.
  return LMCommon::PlainValue::parse(R"({
    "model_type": "qwen3_vl",
    "image_token_id": 290, "video_token_id": 291, "vision_start_token_id": 288, "vision_end_token_id": 289,
    "text_config": {"model_type": "qwen3_vl_text", "hidden_size": 32, "intermediate_size": 64,
                    "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
                    "max_position_embeddings": 4096, "vocab_size": 300, "rope_theta": 10000,
                    "rope_scaling": {"mrope_section": [2, 3, 3], "mrope_interleaved": true, "type": "default"}},
    "vision_config": {"model_type": "qwen3_vl", "depth": 3, "hidden_size": 32, "intermediate_size": 64,
                      "out_hidden_size": 32, "num_heads": 2, "patch_size": 4, "spatial_merge_size": 2,
                      "temporal_patch_size": 2, "num_position_embeddings": 16, "deepstack_visual_indexes": [0, 2]}
  })");
}

Qwen3TowerShape tinyQwen3TowerShape() {
  Qwen3TowerShape s;
  s.depth = 3;
  s.width = 32;
  s.heads = 2;
  s.mlpWidth = 64;
  s.outWidth = 32;
  s.patch = 4;
  s.temporal = 2;
  s.merge = 2;
  // The side of the square position table, so num_position_embeddings 16 becomes 4.
  s.gridPerSide = 4;
  s.deepstack = {0, 2};
  return s;
}

Qwen3TextShape tinyQwen3TextShape() {
  Qwen3TextShape t;
  t.hidden = 32;
  t.layers = 2;
  t.intermediate = 64;
  t.heads = 4;
  t.kvHeads = 2;
  t.headDim = 16;
  t.vocabulary = 300;
  t.ropeTheta = 10000;
  t.mropeSection = {2, 3, 3};
  t.imageToken = 290;
  t.videoToken = 291;
  t.visionStart = 288;
  return t;
}

std::map<std::string, Array> randomQwen3Weights(const arrays::nn::Module& module, std::uint32_t seed) {
  // One generator serves all parameters in turn, so a value depends on the seed and on the order
  // and shapes of the parameters before it. Adding a parameter changes those after it.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::map<std::string, Array> out;
  for (const auto& [key, placeholder] : module.flattenedParameters()) {
    const auto& shape = placeholder.shape();
    const bool norm = key.find("norm") != std::string::npos;
    const bool table = key.find("embed_tokens") != std::string::npos || key.find("pos_embed") != std::string::npos;
    // The condition groups as (bias or norm) first, then table, then the rest. Other weights
    // shrink with their last dimension, for example 1 / sqrt(64) = 0.125, which keeps the size of
    // a matrix product roughly level from layer to layer.
    const float spread = key.find("bias") != std::string::npos || norm ? 0.1f
                         : table                                       ? 0.5f
                                 : 1.0f / std::sqrt(static_cast<float>(shape.back()));
    std::vector<float> values(static_cast<std::size_t>(arrays::shapeSize(shape)));
    // Only norm weights centre on 1; a norm's bias centres on 0 like the other parameters.
    for (auto& v : values) v = (norm && key.ends_with("weight") ? 1.0f : 0.0f) + spread * normal(random);
    out[key] = Array(values, shape);
  }
  return out;
}

Qwen3Weights referenceWeightsOf(const arrays::nn::Module& module) {
  Qwen3Weights out;
  for (const auto& [key, value] : module.flattenedParameters()) {
    // Going through Float32 and then widening to double is exact for float weights, so both
    // computations start from equal values.
    const auto floats = arrays::contiguous(arrays::astype(value, arrays::Dtype::Float32)).toVector<float>();
    out[key] = std::vector<double>(floats.begin(), floats.end());
  }
  return out;
}

Array qwen3RandomRows(std::int64_t rows, std::int64_t width, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(rows * width));
  for (auto& v : values) v = uniform(random);
  return Array(values, {rows, width});
}

Rows qwen3Rows(const Array& a) {
  // All axes but the last are folded together: logits of [1, 24, 300] become 24 rows of 300.
  const Array flat = arrays::reshape(a, {-1, a.dim(-1)});
  const auto floats = arrays::contiguous(arrays::astype(flat, arrays::Dtype::Float32)).toVector<float>();
  Rows out(static_cast<std::size_t>(flat.dim(0)));
  for (std::int64_t r = 0; r < flat.dim(0); ++r)
    out[r].assign(floats.begin() + r * flat.dim(1), floats.begin() + (r + 1) * flat.dim(1));
  return out;
}

std::pair<double, double> worstDifference(const Rows& actual, const Rows& expected) {
  // A differing row count, or an entry missing from an actual row, counts as an infinite
  // difference, so it fails any finite tolerance. The largest expected value lets a caller judge
  // the error in proportion.
  double worst = actual.size() == expected.size() ? 0 : INFINITY, largest = 0;
  for (std::size_t r = 0; r < std::min(actual.size(), expected.size()); ++r)
    for (std::size_t k = 0; k < expected[r].size(); ++k) {
      worst = std::max(worst, k < actual[r].size() ? std::abs(actual[r][k] - expected[r][k]) : INFINITY);
      largest = std::max(largest, std::abs(expected[r][k]));
    }
  return {worst, largest};
}

}  // namespace VisionTesting
