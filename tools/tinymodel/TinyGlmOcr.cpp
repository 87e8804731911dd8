// The tiny GLM-OCR folder: checkpoint names as published ("model.visual.",
// "model.language_model.", a bare "lm_head"), the convolutions stored
// channels first, a preprocessor configuration naming "Glm46VProcessor",
// and a tokenizer whose template writes the picture block for every image.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTokenizer.hpp>
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <jsontext/Parse.hpp>

#include <fstream>
#include <random>

namespace tinymodel {

namespace {

// Writes a tiny GLM-OCR model folder filled with random weights. Named tensors are drawn into one
// map and saved, then the model, preprocessor and tokenizer files are written from the same
// constants, so shapes and configuration agree. The picture token ids are offsets from the
// tokenizer's size, and the vocabulary is widened to hold them. A single random generator feeds
// the tensors in the order they are added, so that order is part of what a seed produces.
constexpr std::int64_t glmText = 32, glmLayers = 2, glmInner = 48, glmHeads = 4, glmKVHeads = 2, glmHeadDim = 16;
constexpr std::int64_t glmVision = 16, glmVisionInner = 24, glmVisionHeads = 2, glmPatch = 14, glmMerge = 2;
constexpr std::int64_t glmTemporal = 2, glmDepth = 2;

// The eight spare rows cover the ids used past the tokenizer's own: size and size + 2 for the
// picture's begin and end markers, size + 1 for the picture, size + 4 for video. A new id must
// stay below size + 8 to have an embedding row.
std::int64_t glmVocabulary() { return TinyTokenizer::size() + 8; }

}  // namespace

// The begin marker takes the id just below this one and the end marker the id just above, so
// shifting it moves the configuration and the tokenizer together.
std::int64_t glmOcrImageTokenId() { return TinyTokenizer::size() + 1; }

void writeGlmOcrFolder(const std::filesystem::path& folder, std::uint32_t seed) {
  std::filesystem::create_directories(folder);
  // Inserting, removing or resizing a tensor changes the values of those added after it, even with
  // the same seed.
  std::mt19937 random(seed);
  std::map<std::string, arrays::Array> weights;
  // The shape needs a non-zero first dimension, since the spread divides by it.
  auto add = [&](const std::string& name, arrays::Shape shape, bool norm = false) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    // The count over the first dimension is the number of inputs per output. A [64, 32] matrix
    // gives 1/sqrt(32), about 0.18; the [16, 3, 2, 14, 14] patch kernel has 1176 inputs and gives
    // about 0.03. A plain bias has one input and so spreads over -1 to 1.
    const float spread = norm ? 0.1f : 1.0f / std::sqrt(static_cast<float>(count / shape[0]));
    std::uniform_real_distribution<float> draw(-spread, spread);
    std::vector<float> values(static_cast<std::size_t>(count));
    // Norm weights centre on 1, so they roughly pass their input through; a norm's bias shares the
    // 0.1 spread but centres on 0, which the name's ending decides.
    for (auto& v : values) v = (norm && name.ends_with(".weight") ? 1.0f : 0.0f) + draw(random);
    weights[name] = arrays::Array(values, std::move(shape));
  };
  const std::string t = "model.language_model.";
  add(t + "embed_tokens.weight", {glmVocabulary(), glmText});
  for (std::int64_t i = 0; i < glmLayers; ++i) {
    const std::string p = t + "layers." + std::to_string(i) + ".";
    for (const char* n :
         {"input_layernorm", "post_self_attn_layernorm", "post_attention_layernorm", "post_mlp_layernorm"})
      add(p + n + ".weight", {glmText}, true);
    // The head width is set on its own: 4 heads of 16 make 64 query rows over a hidden size of 32,
    // so a loader has to use "head_dim" and not divide 32 by 4. Keys and values have 2 heads,
    // hence 32 rows.
    add(p + "self_attn.q_proj.weight", {glmHeads * glmHeadDim, glmText});
    add(p + "self_attn.k_proj.weight", {glmKVHeads * glmHeadDim, glmText});
    add(p + "self_attn.v_proj.weight", {glmKVHeads * glmHeadDim, glmText});
    add(p + "self_attn.o_proj.weight", {glmText, glmHeads * glmHeadDim});
    // Gate and up projections share one matrix of 2 * 48 = 96 rows, while down_proj takes 48
    // inputs, so the output must be split into halves.
    add(p + "mlp.gate_up_proj.weight", {2 * glmInner, glmText});
    add(p + "mlp.down_proj.weight", {glmText, glmInner});
  }
  add(t + "norm.weight", {glmText}, true);
  add("lm_head.weight", {glmVocabulary(), glmText});
  const std::string v = "model.visual.";
  add(v + "patch_embed.proj.weight", {glmVision, 3, glmTemporal, glmPatch, glmPatch});
  add(v + "patch_embed.proj.bias", {glmVision});
  for (std::int64_t i = 0; i < glmDepth; ++i) {
    const std::string p = v + "blocks." + std::to_string(i) + ".";
    add(p + "norm1.weight", {glmVision}, true);
    add(p + "norm2.weight", {glmVision}, true);
    add(p + "attn.qkv.weight", {3 * glmVision, glmVision});
    add(p + "attn.qkv.bias", {3 * glmVision});
    add(p + "attn.proj.weight", {glmVision, glmVision});
    add(p + "attn.proj.bias", {glmVision});
    // The query and key norms work inside one head, so their size is 16 / 2 = 8 and not the tower
    // width.
    add(p + "attn.q_norm.weight", {glmVision / glmVisionHeads}, true);
    add(p + "attn.k_norm.weight", {glmVision / glmVisionHeads}, true);
    for (const char* n : {"gate_proj", "up_proj"}) {
      add(p + "mlp." + n + ".weight", {glmVisionInner, glmVision});
      add(p + "mlp." + n + ".bias", {glmVisionInner});
    }
    add(p + "mlp.down_proj.weight", {glmVision, glmVisionInner});
    add(p + "mlp.down_proj.bias", {glmVision});
  }
  add(v + "post_layernorm.weight", {glmVision}, true);
  // Each 2 x 2 group of patches becomes one vector of the text width, so the merger after it works
  // in 32 channels.
  add(v + "downsample.weight", {glmText, glmVision, glmMerge, glmMerge});
  add(v + "downsample.bias", {glmText});
  add(v + "merger.proj.weight", {glmText, glmText});
  add(v + "merger.post_projection_norm.weight", {glmText}, true);
  add(v + "merger.post_projection_norm.bias", {glmText}, true);
  add(v + "merger.gate_proj.weight", {3 * glmText, glmText});
  add(v + "merger.up_proj.weight", {3 * glmText, glmText});
  add(v + "merger.down_proj.weight", {glmText, 3 * glmText});
  arrays::saveSafetensors(folder / "model.safetensors", weights, {{"format", "pt"}});

  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  // The sizes must repeat the constants used for the tensors above. The rotary sections 2 + 1 + 1
  // make 4 frequencies, matching half of a 16-wide head taken in pairs.
  const nlohmann::ordered_json config = {
      {"architectures", {"GlmOcrForConditionalGeneration"}},
      {"model_type", "glm_ocr"},
      {"image_token_id", glmOcrImageTokenId()},
      {"video_token_id", glmOcrImageTokenId() + 3},
      {"image_start_token_id", glmOcrImageTokenId() - 1},
      {"eos_token_id", TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken)},
      {"text_config",
       {{"hidden_size", glmText},
        {"num_hidden_layers", glmLayers},
        {"intermediate_size", glmInner},
        {"num_attention_heads", glmHeads},
        {"num_key_value_heads", glmKVHeads},
        {"head_dim", glmHeadDim},
        {"vocab_size", glmVocabulary()},
        {"max_position_embeddings", 4096},
        {"rope_parameters", {{"mrope_section", {2, 1, 1}}, {"partial_rotary_factor", 0.5}, {"rope_theta", 10000}}}}},
      {"vision_config",
       {{"depth", glmDepth},
        {"hidden_size", glmVision},
        {"intermediate_size", glmVisionInner},
        {"num_heads", glmVisionHeads},
        {"patch_size", glmPatch},
        {"out_hidden_size", glmText},
        {"spatial_merge_size", glmMerge},
        {"temporal_patch_size", glmTemporal}}},
      {"max_position_embeddings", 4096}};
  write("config.json", config.dump(1));
  // Patch and merge sizes must equal those in the vision configuration, or the pictures would be
  // cut into a grid the tower does not expect; one merged cell covers 14 * 2 = 28 pixels a side.
  const nlohmann::ordered_json processor = {{"image_mean", {0.48145466, 0.4578275, 0.40821073}},
                                            {"image_std", {0.26862954, 0.26130258, 0.27577711}},
                                            {"merge_size", glmMerge},
                                            {"patch_size", glmPatch},
                                            {"temporal_patch_size", glmTemporal},
                                            {"size", {{"shortest_edge", 12544}, {"longest_edge", 200704}}},
                                            {"processor_class", "Glm46VProcessor"}};
  write("preprocessor_config.json", processor.dump(1));
  write("tokenizer.json", TinyTokenizer::tokenizerJSON({{"<|begin_of_image|>", glmOcrImageTokenId() - 1},
                                                        {"<|image|>", glmOcrImageTokenId()},
                                                        {"<|end_of_image|>", glmOcrImageTokenId() + 1}}));
  // Parsing the stock configuration and replacing its template keeps the other tokenizer settings
  // and their key order.
  auto tokenizerConfig = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  tokenizerConfig["chat_template"] = TinyTokenizer::pictureChatTemplate("<|begin_of_image|><|image|><|end_of_image|>");
  write("tokenizer_config.json", tokenizerConfig.dump(1));
}

}  // namespace tinymodel
