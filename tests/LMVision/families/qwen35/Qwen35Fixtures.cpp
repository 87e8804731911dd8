/*
 * Builds a tiny Qwen3.5 model together with prompts and pictures to run it on. tinyQwen35 creates
 * the model from tinyQwen35Config through the registry and gives it seeded random weights.
 * tinyQwen35TextShape states the same text sizes a second time as a plain struct, so the two must
 * be changed together. qwen35Prompt and qwen35Input have to receive the same pictures in the same
 * order, or the pad tokens and the pixel rows no longer match. qwen35LastRow and qwen35Worst then
 * reduce two runs to one largest difference.
 */
#include "Qwen35Fixtures.hpp"

#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace VisionTesting {

using arrays::Array;

LMCommon::PlainValue tinyQwen35Config(bool experts) {
  auto json = LMCommon::PlainValue::parse(R"({
    "model_type": "qwen3_5",
    "image_token_id": 290, "video_token_id": 291, "vision_start_token_id": 288, "vision_end_token_id": 289,
    "text_config": {"model_type": "qwen3_5_text", "hidden_size": 32, "intermediate_size": 64,
                    "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
                    "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_key_head_dim": 8,
                    "linear_value_head_dim": 8, "linear_conv_kernel_dim": 4, "full_attention_interval": 2,
                    "vocab_size": 300, "max_position_embeddings": 4096, "tie_word_embeddings": false,
                    "rope_parameters": {"rope_type": "default", "rope_theta": 10000, "partial_rotary_factor": 0.5,
                                        "mrope_section": [2, 1, 1], "mrope_interleaved": true}},
    "vision_config": {"model_type": "qwen3_vl", "depth": 3, "hidden_size": 32, "intermediate_size": 64,
                      "out_hidden_size": 32, "num_heads": 2, "patch_size": 4, "spatial_merge_size": 2,
                      "temporal_patch_size": 2, "num_position_embeddings": 16, "deepstack_visual_indexes": [0, 2]}
  })");
  // The expert variant changes the outer "model_type" and adds the expert sizes; the inner
  // "model_type" stays as it is.
  if (experts) {
    json["model_type"] = "qwen3_5_moe";
    auto& text = json["text_config"];
    text["num_experts"] = 4;
    text["num_experts_per_tok"] = 2;
    text["moe_intermediate_size"] = 16;
    text["shared_expert_intermediate_size"] = 16;
  }
  return json;
}

Qwen35TextShape tinyQwen35TextShape(bool experts) {
  Qwen35TextShape t;
  t.hidden = 32;
  t.layers = 4;
  t.interval = 2;
  t.intermediate = 64;
  t.vocabulary = 300;
  t.heads = 4;
  t.kvHeads = 2;
  t.headDim = 16;
  // The head width of 16 times the partial rotary factor of 0.5; the sections 2 + 1 + 1 add up to
  // half of it.
  t.rotary = 8;
  t.keyHeads = 2;
  t.valueHeads = 4;
  t.keyHeadDim = 8;
  t.valueHeadDim = 8;
  t.convKernel = 4;
  t.experts = experts ? 4 : 0;
  t.expertsPerToken = 2;
  t.ropeTheta = 10000;
  t.mropeSection = {2, 1, 1};
  // The constants used here and in the prompts must equal the ids written in the JSON, 290 for the
  // image and 288 for the vision start.
  t.imageToken = qwen35Pad;
  t.videoToken = 291;
  t.visionStart = qwen35VisionStart;
  return t;
}

std::shared_ptr<LMVision::Qwen35> tinyQwen35(bool experts, std::uint32_t seed) {
  const std::string type = experts ? "qwen3_5_moe" : "qwen3_5";
  std::shared_ptr<LMVision::Qwen35> model;
  // A row of that name must exist and create a Qwen35, as the model is dereferenced right after
  // the loop.
  for (auto& [name, creator] : LMVision::VLMTypeRegistry::rows())
    if (name == type) model = std::dynamic_pointer_cast<LMVision::Qwen35>(creator(tinyQwen35Config(experts).dump()));
  auto weights = randomQwen3Weights(*model, seed);
  // A decay near 1 keeps the recurrent state alive over the prompt.
  for (auto& [key, value] : weights)
    if (key.ends_with("A_log")) value = arrays::multiply(value, Array(0.3f));
  // The scaled decays reach the model only through this call, so it has to come after the loop.
  model->update(weights);
  return model;
}

// One row per patch, each of 3 channels · 2 frames · 4 · 4 pixels = 96 values, following the patch
// sizes in the configuration.
Qwen35Picture qwen35Picture(std::int64_t h, std::int64_t w, std::uint32_t seed) {
  return {LMCommon::THW(1, h, w), qwen3RandomRows(h * w, 96, seed)};
}

// Positions in `at` must ascend and must not fall inside an earlier picture's tokens, because a
// picture is placed only when the length matches its position exactly. A picture goes in whole, so
// the prompt can end up longer than `length`.
std::vector<std::int32_t> qwen35Prompt(std::int64_t length,
                                       const std::vector<std::pair<std::int64_t, Qwen35Picture>>& at) {
  std::vector<std::int32_t> ids;
  std::size_t next = 0;
  while (static_cast<std::int64_t>(ids.size()) < length) {
    if (next < at.size() && static_cast<std::int64_t>(ids.size()) == at[next].first) {
      ids.push_back(qwen35VisionStart);
      // Four patches merge into one token: a 1 × 4 × 4 grid gives 16 / 4 = 4 pads, or 6 ids with
      // the start and end marks.
      ids.insert(ids.end(), static_cast<std::size_t>(at[next].second.grid.product() / 4), qwen35Pad);
      ids.push_back(qwen35VisionEnd);
      ++next;
    } else {
      // The filler ids run from 3 to 282 and so never hit the vision ids from 288 on. Position 0
      // gives 3, position 1 gives 10, and the pattern repeats after 40 positions.
      ids.push_back(static_cast<std::int32_t>(3 + ids.size() * 7 % 280));
    }
  }
  return ids;
}

LMCommon::LMInput qwen35Input(const std::vector<std::int32_t>& ids, const std::vector<Qwen35Picture>& pictures) {
  LMCommon::LMInput::Text text(Array(ids, {1, static_cast<std::int64_t>(ids.size())}));
  if (pictures.empty()) return LMCommon::LMInput(text, std::nullopt);
  std::vector<Array> rows;
  std::vector<LMCommon::THW> grids;
  for (const Qwen35Picture& p : pictures) {
    rows.push_back(p.rows);
    grids.push_back(p.grid);
  }
  // The rows of all pictures are joined along the first axis, and the grids in the same order tell
  // where each one ends.
  return LMCommon::LMInput(text, LMCommon::LMInput::ProcessedImage{arrays::concatenate(rows, 0), std::nullopt, grids});
}

LMCommon::PrefillParameters qwen35Steps(std::int64_t size) {
  LMCommon::PrefillParameters p;
  p.stepSize = size;
  return p;
}

// Keeps only the last position along axis 1, which is the prediction for the next token.
std::vector<float> qwen35LastRow(const Array& logits) {
  const Array last = arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1));
  return arrays::contiguous(arrays::astype(last, arrays::Dtype::Float32)).toVector<float>();
}

float qwen35Worst(const std::vector<float>& a, const std::vector<float>& b) {
  // Differing sizes count as infinitely far apart, so a comparison against a finite tolerance
  // fails and nothing is read past the end of b.
  if (a.size() != b.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace VisionTesting
