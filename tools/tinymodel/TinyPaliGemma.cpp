// The PaliGemma folder: first-generation Gemma text layers under
// "language_model." (the embedding is also the output head), a SigLIP tower
// under "vision_tower.vision_model." whose patch weight is stored channels
// first as published, the linear projector, a preprocessor configuration
// naming "PaliGemmaProcessor", and a tokenizer with "<image>" and "<pad>"
// just past its own ids.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>

namespace tinymodel {

using arrays::Array;

// The first id past the tokenizer's own, with the pad id right after it. The vocabulary size in
// the options must be at least size() + 2 for both ids to have an embedding row.
std::int64_t paliGemmaImageTokenId() { return TinyTokenizer::size(); }
std::int64_t paliGemmaPadTokenId() { return TinyTokenizer::size() + 1; }

namespace {

// Collects text layers, tower and projector in one map. The text copy overrides the caller's
// family and embedding tie, while the number format for the text layers stays as the caller chose.
std::map<std::string, Array> paliGemmaWeights(const TinyModelOptions& o, const PaliGemmaSizes& v) {
  TinyModelOptions text = o;
  text.family = Family::gemma;
  text.tieWordEmbeddings = true;
  std::map<std::string, Array> out;
  // The arrays are moved out of the temporary map that makeWeights returns; only the keys are
  // rebuilt, with the prefix in front.
  for (auto& [key, value] : makeWeights(text)) out.emplace("language_model." + key, std::move(value));

  detail::addSigLIPTower(out, o, "vision_tower.vision_model.", {v.width, v.intermediate, v.layers, v.patch, v.image});
  // The projector is stored in float32 even when the text layers are quantised, hence a second
  // copy of the options with only the format changed.
  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  const std::string projector = "multi_modal_projector.linear";
  // The matrix is [hiddenSize, width], output rows first. The spread shrinks as the inputs grow,
  // which keeps the projected sums at a similar size: a width of 48 gives sqrt(3 / 48) = 0.25.
  detail::storeValues(out, tower, projector,
                      detail::drawValues(tower, projector + ".weight", static_cast<std::size_t>(o.hiddenSize * v.width),
                                         0.0f, std::sqrt(3.0f / static_cast<float>(v.width))),
                      o.hiddenSize, v.width, false, ".weight");
  // A bias has one dimension, so the column count is passed as 0, and the suffix gives it a key
  // beside the weight's.
  detail::storeValues(
      out, tower, projector,
      detail::drawValues(tower, projector + ".bias", static_cast<std::size_t>(o.hiddenSize), 0.0f, 0.1f), o.hiddenSize,
      0, false, ".bias");
  return out;
}

std::string paliGemmaPreprocessorJSON(const PaliGemmaSizes& v) {
  // Patches along one side, by whole division, so the image size should be a multiple of the patch
  // size. An image of 32 with patches of 8 gives g = 4 and an image_seq_length of 16.
  const std::int64_t g = v.image / v.patch;
  // The rescale factor is 1 / 255. With mean and deviation both 0.5, a byte of 0 becomes (0 - 0.5)
  // / 0.5 = -1 and 255 becomes 1.
  nlohmann::ordered_json json = {{"processor_class", "PaliGemmaProcessor"},
                                 {"image_processor_type", "SiglipImageProcessor"},
                                 {"do_normalize", true},
                                 {"do_rescale", true},
                                 {"do_resize", true},
                                 {"image_mean", {0.5, 0.5, 0.5}},
                                 {"image_std", {0.5, 0.5, 0.5}},
                                 {"image_seq_length", g * g},
                                 {"resample", 3},
                                 {"rescale_factor", 0.00392156862745098},
                                 {"size", {{"height", v.image}, {"width", v.image}}}};
  return json.dump(1);
}

}  // namespace

// Text sizes come from the options and tower sizes from v. The text width appears three times, as
// the text hidden_size, the tower's projection_dim and the outer hidden_size, because the
// projector's output must have the width of the text embeddings. The family in the options is not
// read here.
std::string paliGemmaConfigJSON(const TinyModelOptions& o, const PaliGemmaSizes& v) {
  // The optional text and vision keys are left out, so their defaults apply.
  nlohmann::ordered_json json = {{"architectures", {"PaliGemmaForConditionalGeneration"}},
                                 {"model_type", "paligemma"},
                                 {"text_config",
                                  {{"model_type", "gemma"},
                                   {"hidden_size", o.hiddenSize},
                                   {"num_hidden_layers", o.layers},
                                   {"intermediate_size", o.intermediateSize},
                                   {"num_attention_heads", o.attentionHeads},
                                   {"num_key_value_heads", o.kvHeads},
                                   {"vocab_size", o.vocabularySize}}},
                                 {"vision_config",
                                  {{"model_type", "siglip_vision_model"},
                                   {"hidden_size", v.width},
                                   {"num_hidden_layers", v.layers},
                                   {"intermediate_size", v.intermediate},
                                   {"num_attention_heads", v.heads},
                                   {"patch_size", v.patch},
                                   {"projection_dim", o.hiddenSize},
                                   {"image_size", v.image}}},
                                 {"vocab_size", o.vocabularySize},
                                 {"ignore_index", -100},
                                 {"image_token_index", paliGemmaImageTokenId()},
                                 {"hidden_size", o.hiddenSize},
                                 {"pad_token_id", paliGemmaPadTokenId()},
                                 {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
                                 {"eos_token_id", TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)},
                                 {"torch_dtype", "float32"}};
  // Only the two affine formats add this key; with another format it is absent. It gives the group
  // size and bits of the text weights, while the projector stays in float32.
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

// Weights and configuration must be given the same options and sizes, since nothing here compares
// the stored shapes with the configured ones.
void writePaliGemmaFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                          const PaliGemmaSizes& sizes) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", paliGemmaWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", paliGemmaConfigJSON(options, sizes));
  write("preprocessor_config.json", paliGemmaPreprocessorJSON(sizes));
  // The ids are the ones written as image_token_index and pad_token_id, so the text markers and
  // the configuration point at the same rows.
  write("tokenizer.json",
        TinyTokenizer::tokenizerJSON({{"<image>", paliGemmaImageTokenId()}, {"<pad>", paliGemmaPadTokenId()}}));
  auto config = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  // Sets whether the tokenizer puts the beginning token first, replacing any value the parsed
  // settings already had.
  config["add_bos_token"] = sizes.addBosToken;
  write("tokenizer_config.json", config.dump(1));
}

}  // namespace tinymodel
