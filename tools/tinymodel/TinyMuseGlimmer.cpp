// The tiny MuseGlimmer folder: checkpoint names as published (the text model
// under "model.language_model." with a bare "lm_head", the tower, adapter and
// projection under "model."), four text layers (sliding, full, sliding, and
// a full layer that rotates), a two-block tower whose position table is
// 4 x 4 patches, a preprocessor configuration naming "MuseGlimmerProcessor",
// and a tokenizer with the picture and reasoning markers whose template
// writes "<|patch|>" for each picture and opens the reasoning after the
// assistant header.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <jsontext/Parse.hpp>

#include <stdexcept>

namespace tinymodel {

namespace {

// Attention is wider than the text width: 4 heads of 8 give 32 channels against 16, so q_proj
// widens and o_proj narrows again. The 2 key-value heads give 16. The weights and config.json both
// read these constants, which keeps shapes and configuration in step.
constexpr std::int64_t museText = 16, museLayers = 4, museInner = 24, museHeads = 4, museKVHeads = 2, museHeadDim = 8;
constexpr std::int64_t museVision = 16, museVisionInner = 20, museVisionHeads = 2, museVisionLayers = 2;
// One tower input vector holds museTemporal * 3 * musePatch * musePatch = 2 * 3 * 4 * 4 = 96
// values.
constexpr std::int64_t musePatch = 4, museTemporal = 2, museMerge = 2, museTable = 4, museProjector = 8;

// The added tokens in id order, just past the tiny tokenizer's own.
constexpr const char* museTokens[] = {"<|patch|>", "<|image_start|>",    "<|image_end|>",
                                      "<|video|>", "to=self<|message|>", "<|eom|>"};

// Builds each tensor by name and shape. t.linear takes the input width before the output width, so
// q_proj is (16, 32) and o_proj is (32, 16); swapping them would turn the matrix round.
std::map<std::string, arrays::Array> museGlimmerWeights(std::uint32_t seed) {
  detail::DrawnTensors t(seed);
  const std::string l = "model.language_model.";
  t.add(l + "embed_tokens.weight", {museGlimmerVocabularySize(), museText});
  for (std::int64_t i = 0; i < museLayers; ++i) {
    const std::string p = l + "layers." + std::to_string(i) + ".";
    // The centred norms scale by 1 + weight.
    for (const char* norm :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
      t.add(p + norm + ".weight", {museText});
    t.linear(p + "self_attn.q_proj", museText, museHeads * museHeadDim, false);
    t.linear(p + "self_attn.k_proj", museText, museKVHeads * museHeadDim, false);
    t.linear(p + "self_attn.v_proj", museText, museKVHeads * museHeadDim, false);
    t.linear(p + "self_attn.o_proj", museHeads * museHeadDim, museText, false);
    // The attention has a gate of its own, shaped like q_proj (16 to 32), so it covers each
    // channel of all the heads. The mlp.gate_proj below is a different tensor, 16 to 24.
    t.linear(p + "self_attn.gate_proj", museText, museHeads * museHeadDim, false);
    t.linear(p + "mlp.gate_proj", museText, museInner, false);
    t.linear(p + "mlp.up_proj", museText, museInner, false);
    t.linear(p + "mlp.down_proj", museInner, museText, false);
  }
  // This norm passes 1.0f, where the centred norms inside the layers leave that argument out.
  t.add(l + "norm.weight", {museText}, 1.0f);
  // The output head is a tensor of its own, separate from embed_tokens, and its name takes neither
  // the "model." nor the language model prefix.
  t.linear("lm_head", museText, museGlimmerVocabularySize(), false);

  const std::string v = "model.vision_tower.";
  t.linear(v + "patch_embedder.patch_embedding", museTemporal * 3 * musePatch * musePatch, museVision, false);
  // One row for each place in the 4 x 4 table, 16 in all. The same museTable goes into
  // pos_emb_height and pos_emb_width, so the row count must stay their product.
  t.add(v + "patch_embedder.position_embedding_table.weight", {museTable * museTable, museVision});
  // Tower norms carry a bias as well as a weight, unlike the text norms, so both tensors are added
  // together here.
  auto layerNorm = [&](const std::string& prefix) {
    t.add(prefix + ".weight", {museVision}, 1.0f);
    t.add(prefix + ".bias", {museVision});
  };
  layerNorm(v + "ln_pre");
  for (std::int64_t i = 0; i < museVisionLayers; ++i) {
    const std::string p = v + "layers." + std::to_string(i) + ".";
    layerNorm(p + "norm1");
    layerNorm(p + "norm2");
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "proj"})
      t.linear(p + "attn." + projection, museVision, museVision, true);
    t.linear(p + "mlp.fc1", museVision, museVisionInner, true);
    t.linear(p + "mlp.fc2", museVisionInner, museVision, true);
  }
  layerNorm(v + "ln_post");
  // The adapter reads a 2 x 2 block of patches as one vector: 16 * 2 * 2 = 64 values. The
  // configuration writes the same product as out_hidden_size, so the two must change together.
  const std::int64_t merged = museVision * museMerge * museMerge;
  // The widths run 64 to 8, 8 to 8, then 8 to 16, so that the projected picture features end at
  // the text width.
  t.linear("model.vision_adapter.fc1", merged, museProjector, false);
  t.linear("model.vision_adapter.fc2", museProjector, museProjector, false);
  t.linear("model.vision_projection", museProjector, museText, false);
  return t.weights();
}

}  // namespace

// The id is the marker's place in museTokens added to the tokenizer's size: "<|image_end|>" stands
// at index 2 and gets size() + 2. Reordering the array therefore renumbers the markers everywhere.
// A string outside the array throws, even if it is one of the tokenizer's own tokens.
std::int64_t museGlimmerTokenId(const std::string& token) {
  for (std::size_t i = 0; i < std::size(museTokens); ++i)
    if (token == museTokens[i]) return TinyTokenizer::size() + static_cast<std::int64_t>(i);
  throw std::invalid_argument("not a marker of the tiny MuseGlimmer tokenizer: " + token);
}

// Eight ids are reserved past the tokenizer's own and the six markers take the first of them, so
// the last two rows of the embedding and the head have no marker. More than eight markers would
// need a larger number here.
std::int64_t museGlimmerVocabularySize() { return TinyTokenizer::size() + 8; }

// Writes the weights, the two configurations and the two tokenizer files. An existing folder is
// accepted. Only the seed varies between folders; the sizes come from the constants above.
void writeMuseGlimmerFolder(const std::filesystem::path& folder, std::uint32_t seed) {
  std::filesystem::create_directories(folder);
  arrays::saveSafetensors(folder / "model.safetensors", museGlimmerWeights(seed), {{"format", "pt"}});

  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  // The lists in text_config go layer by layer, so layer_types and layer_rope_theta must each keep
  // museLayers entries. The first full layer has theta 0 and the last one 5000, which is the full
  // layer that rotates. The tower's own layer_types likewise needs museVisionLayers entries.
  const nlohmann::ordered_json config = {
      {"architectures", {"MuseGlimmerForConditionalGeneration"}},
      {"model_type", "muse_glimmer"},
      {"image_token_id", museGlimmerTokenId("<|patch|>")},
      {"video_token_id", museGlimmerTokenId("<|video|>")},
      {"out_hidden_size", museVision * museMerge * museMerge},
      {"projector_hidden_size", museProjector},
      {"text_config",
       {{"vocab_size", museGlimmerVocabularySize()},
        {"hidden_size", museText},
        {"intermediate_size", museInner},
        {"num_hidden_layers", museLayers},
        {"num_attention_heads", museHeads},
        {"num_key_value_heads", museKVHeads},
        {"head_dim", museHeadDim},
        {"sliding_window", 3},
        {"qk_scale_factor", 1.7},
        {"output_multiplier", 0.5},
        {"final_logit_softcapping", 3.0},
        {"layer_types", {"sliding_attention", "full_attention", "sliding_attention", "full_attention"}},
        {"layer_rope_theta", {10000, 0, 10000, 5000}}}},
      {"vision_config",
       {{"hidden_size", museVision},
        {"intermediate_size", museVisionInner},
        {"num_attention_heads", museVisionHeads},
        {"num_hidden_layers", museVisionLayers},
        {"patch_size", musePatch},
        {"patch_temporal", museTemporal},
        {"merge_size", museMerge},
        {"pos_emb_height", museTable},
        {"pos_emb_width", museTable},
        {"layer_types", {"window_attention", "full_attention"}},
        {"rope_parameters", {{"rope_theta", 100}}}}}};
  write("config.json", config.dump(1));
  // Patch, temporal and merge sizes repeat those of vision_config from the same constants, so that
  // the prepared pixels match the 96 inputs of the patch embedding.
  const nlohmann::ordered_json processor = {{"processor_class", "MuseGlimmerProcessor"},
                                            {"image_processor",
                                             {{"patch_size", musePatch},
                                              {"temporal_patch_size", museTemporal},
                                              {"merge_size", museMerge},
                                              {"max_image_tokens", museGlimmerMaxImageTokens},
                                              {"image_mean", {0.5, 0.5, 0.5}},
                                              {"image_std", {0.5, 0.5, 0.5}}}}};
  write("preprocessor_config.json", processor.dump(1));
  std::vector<std::pair<std::string, std::int64_t>> added;
  // Ids come from the same lookup as image_token_id and video_token_id above, so the tokenizer and
  // the configuration cannot disagree.
  for (const char* token : museTokens) added.emplace_back(token, museGlimmerTokenId(token));
  write("tokenizer.json", TinyTokenizer::tokenizerJSON(added));
  auto tokenizerConfig = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  // Only the template is replaced; the other tokenizer settings stay as parsed. Both strings
  // passed are entries of museTokens and so have ids in tokenizer.json.
  tokenizerConfig["chat_template"] = TinyTokenizer::pictureChatTemplate("<|patch|>", "to=self<|message|>");
  write("tokenizer_config.json", tokenizerConfig.dump(1));
}

}  // namespace tinymodel
