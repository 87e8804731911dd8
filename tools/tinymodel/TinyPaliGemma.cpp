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

std::int64_t paliGemmaImageTokenId() { return TinyTokenizer::size(); }
std::int64_t paliGemmaPadTokenId() { return TinyTokenizer::size() + 1; }

namespace {

std::map<std::string, Array> paliGemmaWeights(const TinyModelOptions& o, const PaliGemmaSizes& v) {
  TinyModelOptions text = o;
  text.family = Family::gemma;
  text.tieWordEmbeddings = true;
  std::map<std::string, Array> out;
  for (auto& [key, value] : makeWeights(text)) out.emplace("language_model." + key, std::move(value));

  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    const std::size_t count = static_cast<std::size_t>(rows * (columns > 0 ? columns : 1));
    detail::storeValues(out, tower, name, detail::drawValues(tower, name + suffix, count, center, spread), rows,
                        columns, false, suffix);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    tensor(name, rows, in, 0.0f, std::sqrt(3.0f / static_cast<float>(in)));
    tensor(name, rows, 0, 0.0f, 0.1f, ".bias");
  };
  auto layerNorm = [&](const std::string& name, std::int64_t size) {
    tensor(name, size, 0, 1.0f, 0.1f);
    tensor(name, size, 0, 0.0f, 0.1f, ".bias");
  };
  const std::int64_t D = v.width, p = v.patch, g = v.image / v.patch;
  const std::string t = "vision_tower.vision_model.";
  const std::string patch = t + "embeddings.patch_embedding";
  out[patch + ".weight"] = Array(detail::drawValues(tower, patch + ".weight", static_cast<std::size_t>(D * 3 * p * p),
                                                    0.0f, std::sqrt(3.0f / static_cast<float>(3 * p * p))),
                                 {D, 3, p, p});
  tensor(patch, D, 0, 0.0f, 0.1f, ".bias");
  tensor(t + "embeddings.position_embedding", g * g, D, 0.0f, 0.5f);
  for (std::int64_t i = 0; i < v.layers; ++i) {
    const std::string l = t + "encoder.layers." + std::to_string(i) + ".";
    for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(l + "self_attn." + name, D, D);
    layerNorm(l + "layer_norm1", D);
    layerNorm(l + "layer_norm2", D);
    linear(l + "mlp.fc1", v.intermediate, D);
    linear(l + "mlp.fc2", D, v.intermediate);
  }
  layerNorm(t + "post_layernorm", D);
  linear("multi_modal_projector.linear", o.hiddenSize, D);
  return out;
}

std::string paliGemmaPreprocessorJSON(const PaliGemmaSizes& v) {
  const std::int64_t g = v.image / v.patch;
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
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

void writePaliGemmaFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                          const PaliGemmaSizes& sizes) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", paliGemmaWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", paliGemmaConfigJSON(options, sizes));
  write("preprocessor_config.json", paliGemmaPreprocessorJSON(sizes));
  write("tokenizer.json",
        TinyTokenizer::tokenizerJSON({{"<image>", paliGemmaImageTokenId()}, {"<pad>", paliGemmaPadTokenId()}}));
  auto config = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  config["add_bos_token"] = sizes.addBosToken;
  write("tokenizer_config.json", config.dump(1));
}

}  // namespace tinymodel
