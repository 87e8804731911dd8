// The Pixtral and Mistral3 vision-language folders: Llama-shaped text
// layers, the Pixtral tower in the published key layout, the projector, a
// processor configuration and a tokenizer whose template writes "[IMG]" for
// each picture part.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tinymodel {

using arrays::Array;

namespace {

// Gathers text layers, tower and projector under the names of the chosen variant. The text copy is
// set to the llama family with a separate output head, whatever the caller's options say.
std::map<std::string, Array> pixtralWeights(const TinyModelOptions& o, const PixtralVisionSizes& v) {
  TinyModelOptions text = o;
  text.family = Family::llama;
  text.tieWordEmbeddings = false;
  std::map<std::string, Array> out;
  for (auto& [key, value] : makeWeights(text)) {
    std::string name = key;
    // The two variants nest names differently. "model.layers.0.mlp.up_proj.weight" becomes
    // "language_model.model.layers.0.mlp.up_proj.weight" for Pixtral and
    // "model.language_model.layers.0.mlp.up_proj.weight" for Mistral3, where a key outside
    // "model.", such as the head, keeps its name.
    if (!v.mistral3)
      name = "language_model." + key;
    else if (key.rfind("model.", 0) == 0)
      name = "model.language_model." + key.substr(6);
    out.emplace(name, std::move(value));
  }
  TinyModelOptions tower = o;
  // Tower and projector stay in float32 even when the text layers are quantised.
  tower.format = WeightFormat::float32;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
  };
  // Takes the output rows before the inputs, matching the stored [rows, in] shape. The spread
  // follows the input width, so that wider layers do not give larger sums.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    tensor(name, rows, in, 0.0f, std::sqrt(3.0f / static_cast<float>(in)));
  };
  const std::int64_t D = v.width, p = v.patch;
  const std::string t = "vision_tower.";
  // This tensor has four dimensions, [D, p, p, 3] with the channels last, so it is drawn flat and
  // shaped here instead of going through the helper. Each output sums 3 * p * p inputs: patches of
  // 4 have 48, for a spread of sqrt(3 / 48) = 0.25.
  out[t + "patch_conv.weight"] =
      Array(detail::drawValues(tower, t + "patch_conv.weight", static_cast<std::size_t>(D * p * p * 3), 0.0f,
                               std::sqrt(3.0f / static_cast<float>(3 * p * p))),
            {D, p, p, 3});
  // Norm weights are drawn around 1 so that they scale the signal only mildly. The 0 columns make
  // a vector of D values.
  tensor(t + "ln_pre", D, 0, 1.0f, 0.2f);
  for (std::int64_t i = 0; i < v.layers; ++i) {
    const std::string l = t + "transformer.layers." + std::to_string(i) + ".";
    for (const char* name : {"q_proj", "k_proj", "v_proj", "o_proj"}) linear(l + "attention." + name, D, D);
    tensor(l + "attention_norm", D, 0, 1.0f, 0.2f);
    tensor(l + "ffn_norm", D, 0, 1.0f, 0.2f);
    linear(l + "feed_forward.gate_proj", v.intermediate, D);
    linear(l + "feed_forward.up_proj", v.intermediate, D);
    // The only feed-forward matrix that leads back to the tower width, so its two sizes are the
    // reverse of the gate and up projections.
    linear(l + "feed_forward.down_proj", D, v.intermediate);
  }
  const std::string m = "multi_modal_projector.";
  // The first projection goes from the tower width to the text width, the second stays at the text
  // width, so picture features end up as wide as token embeddings.
  linear(m + "linear_1", o.hiddenSize, D);
  linear(m + "linear_2", o.hiddenSize, o.hiddenSize);
  // Mistral3 adds a norm and a patch merger and has no projector biases; Pixtral has the biases
  // and no merger. The merger takes mergeSize squared patches as one input: width 16 with merge
  // size 2 goes from 64 values back to 16.
  if (v.mistral3) {
    tensor(m + "norm", D, 0, 1.0f, 0.2f);
    linear(m + "patch_merger.merging_layer", D, D * v.mergeSize * v.mergeSize);
  } else {
    tensor(m + "linear_1", o.hiddenSize, 0, 0.0f, 0.1f, ".bias");
    tensor(m + "linear_2", o.hiddenSize, 0, 0.0f, 0.1f, ".bias");
  }
  return out;
}

std::string pixtralProcessorJSON(const PixtralVisionSizes& v) {
  // The patch size is written both inside image_processor and beside it, from the one field the
  // tower's weights use. The longest edge follows the image size only for Pixtral; Mistral3 has a
  // fixed 1540.
  nlohmann::ordered_json json = {{"processor_class", "PixtralProcessor"},
                                 {"image_processor",
                                  {{"image_mean", {0.48, 0.46, 0.41}},
                                   {"image_std", {0.27, 0.26, 0.28}},
                                   {"size", {{"longest_edge", v.mistral3 ? 1540 : v.image}}},
                                   {"patch_size", v.patch},
                                   {"do_normalize", true}}},
                                 {"image_token", "[IMG]"},
                                 {"image_break_token", "[IMG_BREAK]"},
                                 {"patch_size", v.patch}};
  if (v.mistral3) json["spatial_merge_size"] = v.mergeSize;
  return json.dump(1);
}

std::string pixtralTokenizerConfigJSON() {
  // Content may be a plain string or a list of parts, and part types other than image and text
  // write nothing. A user message "Hi" gives "<|start_header_id|>user<|end_header_id|>", two line
  // breaks, "Hi" and "<|eot_id|>". The doubled backslashes leave "\n" for the template engine to
  // turn into a line break.
  const std::string chatTemplate =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
      "{%- if message['content'] is string %}{{- message['content'] | trim }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '[IMG]' }}"
      "{%- elif part['type'] == 'text' %}{{- part['text'] | trim }}{%- endif %}"
      "{%- endfor %}{%- endif %}"
      "{{- '<|eot_id|>' }}"
      "{%- endfor %}"
      "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";
  auto json = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  json["chat_template"] = chatTemplate;
  return json.dump(1);
}

}  // namespace

// The first id past the tokenizer's own, used both in config.json and in tokenizer.json. The
// vocabulary size in the options must exceed it for the picture token to have an embedding row.
std::int64_t pixtralImageTokenId() { return TinyTokenizer::size(); }

// Builds the text part first, since the outer object copies it in; keys added to text after that
// point would be lost.
std::string pixtralVisionConfigJSON(const TinyModelOptions& o, const PixtralVisionSizes& v) {
  nlohmann::ordered_json text = {{"model_type", v.mistral3 ? "ministral3" : "mistral"},
                                 {"hidden_size", o.hiddenSize},
                                 {"num_hidden_layers", o.layers},
                                 {"intermediate_size", o.intermediateSize},
                                 {"num_attention_heads", o.attentionHeads},
                                 {"rms_norm_eps", o.rmsNormEps},
                                 {"vocab_size", o.vocabularySize},
                                 {"head_dim", o.resolvedHeadDimensions()},
                                 {"max_position_embeddings", 4096},
                                 {"num_key_value_heads", o.kvHeads}};
  // Mistral3 puts the rotation settings in one rope_parameters object and names a type for each
  // layer, while Pixtral has a bare rope_theta and no layer types.
  if (v.mistral3) {
    // Started as an explicit array, so that zero layers would still be written as [] and not as
    // null.
    nlohmann::ordered_json types = nlohmann::ordered_json::array();
    // Even layers slide and odd ones see everything: three layers give sliding, full, sliding.
    for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
    text["rope_parameters"] = {{"rope_type", "default"},
                               {"rope_theta", o.ropeTheta},
                               {"llama_4_scaling_beta", v.scalingBeta},
                               {"original_max_position_embeddings", v.scalingPeriod}};
    text["layer_types"] = types;
    text["sliding_window"] = v.slidingWindow;
  } else {
    text["rope_theta"] = o.ropeTheta;
  }
  nlohmann::ordered_json json = {
      {"architectures", {v.mistral3 ? "Mistral3ForConditionalGeneration" : "LlavaForConditionalGeneration"}},
      {"model_type", v.mistral3 ? "mistral3" : "pixtral"},
      {"image_token_index", pixtralImageTokenId()},
      {"vision_feature_layer", v.featureLayer},
      {"vocab_size", o.vocabularySize},
      {"text_config", text},
      {"vision_config",
       {{"model_type", "pixtral"},
        {"hidden_size", v.width},
        {"num_hidden_layers", v.layers},
        {"num_attention_heads", v.heads},
        {"intermediate_size", v.intermediate},
        {"patch_size", v.patch},
        {"image_size", v.image},
        {"rope_theta", 10000.0}}},
      {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
      {"eos_token_id", TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken)},
      {"torch_dtype", "float32"}};
  // The same field sizes the patch merger's input and goes into the processor configuration, so
  // all three agree on how many patches become one token.
  if (v.mistral3) json["spatial_merge_size"] = v.mergeSize;
  // Written for the two affine formats only. It reflects the format of the text layers; the tower
  // and projector are float32 in either case.
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

// The same options and sizes go to the weights and to the configurations, which is what keeps
// shapes and settings in agreement. The variant is chosen by the mistral3 flag in the sizes, not
// by the family in the options.
void writePixtralVisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                              const PixtralVisionSizes& sizes) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", pixtralWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", pixtralVisionConfigJSON(options, sizes));
  write("processor_config.json", pixtralProcessorJSON(sizes));
  // "[IMG]" is added under the id that the configuration gives as image_token_index, so the marker
  // the template writes becomes that one token.
  write("tokenizer.json", TinyTokenizer::tokenizerJSON({{"[IMG]", pixtralImageTokenId()}}));
  write("tokenizer_config.json", pixtralTokenizerConfigJSON());
}

}  // namespace tinymodel
