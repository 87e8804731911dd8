// The Gemma 3 vision-language folder: the Gemma 3 text layers under
// "language_model." with the architecture's 262,208-row vocabulary, a SigLIP
// tower under "vision_tower.vision_model." whose patch weight is stored
// channels first as published, the projector, a preprocessor configuration
// and a tokenizer whose chat template writes the image placeholder
// "<start_of_image>" (255999) for each picture part.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tinymodel {

using arrays::Array;

namespace {

// Each pair gives a token its fixed id instead of the next free one. Both ids lie inside the
// 262,208 rows of the embedding table, the second 64 rows before its end.
const std::pair<const char*, std::int64_t> gemma3Tokens[] = {{"<start_of_image>", 255999},
                                                             {"<image_soft_token>", 262144}};

// Draws the text weights first and renames them, then adds the tower and the projector to the same
// map. The caller's family and vocabulary size are overridden, so only the other options shape the
// text layers.
std::map<std::string, Array> gemma3VisionWeights(const TinyModelOptions& o, const Gemma3VisionSizes& v) {
  TinyModelOptions text = o;
  text.family = Family::gemma3;
  text.vocabularySize = gemma3VocabularySize;
  std::map<std::string, Array> out;
  // The prefix goes in front of the whole key, so "model.embed_tokens.weight" becomes
  // "language_model.model.embed_tokens.weight", the key looked up below.
  for (auto& [key, value] : makeWeights(text)) out.emplace("language_model." + key, std::move(value));
  // Rows past the tokenizer's ids are zero (their logits 0), so greedy
  // replies stay within what the tokenizer can write.
  if (o.format == WeightFormat::float32) {
    // A reference into the map, so the assignment below replaces the stored tensor. A missing key
    // throws here instead of creating an empty entry.
    Array& table = out.at("language_model.model.embed_tokens.weight");
    std::vector<float> values = arrays::contiguous(table).toVector<float>();
    // Values lie row after row, so row r starts at r * hiddenSize; with a hidden size of 64, row
    // 10 starts at value 640. The table must have at least as many rows as the tokenizer has ids,
    // or the start would pass the end.
    std::fill(values.begin() + TinyTokenizer::size() * o.hiddenSize, values.end(), 0.0f);
    table = Array(values, table.shape());
  }

  // The sizes are matched by position, so their order matters. The head count is not among them;
  // it appears only in config.json.
  detail::addSigLIPTower(out, o, "vision_tower.vision_model.", {v.width, v.intermediate, v.layers, v.patch, v.image});
  // The projector is stored as float32 even when the text weights are quantised; the copy keeps
  // every other option as given.
  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
  };
  const std::int64_t D = v.width;
  // Rows are the vision width and columns the text width, so here the input size is the row count
  // and sets the spread: D = 48 gives sqrt(3 / 48) = 0.25. The suffix joins with an underscore,
  // making the key end in "mm_input_projection_weight".
  tensor("multi_modal_projector.mm_input_projection", D, o.hiddenSize, 0.0f, std::sqrt(3.0f / static_cast<float>(D)),
         "_weight");
  // Zero columns store a vector. It is drawn around zero because Gemma 3's RMS norm scales by one
  // plus the stored weight.
  tensor("multi_modal_projector.mm_soft_emb_norm", D, 0, 0.0f, 0.3f);
  return out;
}

std::string gemma3PreprocessorJSON(const Gemma3VisionSizes& v) {
  // Rescaling by 1/255 and then normalising with mean and deviation 0.5 maps bytes to -1..1: 0
  // gives (0 - 0.5) / 0.5 = -1 and 255 gives (1 - 0.5) / 0.5 = 1.
  nlohmann::ordered_json json = {{"processor_class", "Gemma3Processor"},
                                 {"image_processor_type", "Gemma3ImageProcessor"},
                                 {"do_normalize", true},
                                 {"do_rescale", true},
                                 {"do_resize", true},
                                 {"image_mean", {0.5, 0.5, 0.5}},
                                 {"image_std", {0.5, 0.5, 0.5}},
                                 {"image_seq_length", v.tokensPerImage},
                                 {"resample", 3},
                                 {"rescale_factor", 0.00392156862745098},
                                 {"size", {{"height", v.image}, {"width", v.image}}},
                                 {"do_pan_and_scan", false}};
  return json.dump(1);
}

std::string gemma3TokenizerJSON() {
  std::vector<std::pair<std::string, std::int64_t>> tokens;
  for (const auto& [token, id] : gemma3Tokens) tokens.emplace_back(token, id);
  return TinyTokenizer::tokenizerJSON(tokens);
}

// Takes the tiny tokenizer's own configuration and replaces only its chat template. Parts that are
// neither image nor text write nothing, and the doubled backslashes leave "\n" for the template
// engine to turn into a line break.
std::string gemma3TokenizerConfigJSON() {
  // Content is a text or a list of parts; a picture part becomes one
  // placeholder, as the published template writes it.
  const std::string chatTemplate =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
      "{%- if message['content'] is string %}{{- message['content'] | trim }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '\\n\\n<start_of_image>\\n\\n' }}"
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

// Must be given the same options and sizes as the weights, since a reader derives the tensor
// shapes from these numbers. The text part names no vocabulary size, in step with the weights,
// which ignore the one in the options.
std::string gemma3VisionConfigJSON(const TinyModelOptions& o, const Gemma3VisionSizes& v) {
  nlohmann::ordered_json text = {
      {"model_type", "gemma3_text"},       {"hidden_size", o.hiddenSize},
      {"num_hidden_layers", o.layers},     {"intermediate_size", o.intermediateSize},
      {"sliding_window", v.slidingWindow}, {"num_attention_heads", o.attentionHeads},
      {"num_key_value_heads", o.kvHeads},  {"head_dim", o.resolvedHeadDimensions()},
      {"query_pre_attn_scalar", 48.0},     {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}};
  // Zero or less leaves the key out altogether, so a reader sees no cap rather than a cap of zero.
  if (v.softcap > 0) text["final_logit_softcapping"] = v.softcap;
  // In these braces a list made up only of pairs that start with a string becomes an object and
  // other lists become arrays, so "architectures" holds a one-element list and "eos_token_id" a
  // list of two ids.
  nlohmann::ordered_json json = {
      {"architectures", {"Gemma3ForConditionalGeneration"}},
      {"model_type", "gemma3"},
      {"mm_tokens_per_image", v.tokensPerImage},
      {"text_config", text},
      {"vision_config",
       {{"model_type", "siglip_vision_model"},
        {"num_hidden_layers", v.layers},
        {"hidden_size", v.width},
        {"intermediate_size", v.intermediate},
        {"num_attention_heads", v.heads},
        {"patch_size", v.patch},
        {"image_size", v.image}}},
      {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
      {"eos_token_id",
       {TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken), TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)}},
      {"pad_token_id", v.padTokenId},
      {"torch_dtype", "float32"}};
  // Written only for the two affine formats; for others the key is absent.
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

// Passes one set of options and sizes to weights and configuration alike, which keeps shapes and
// settings in agreement.
void writeGemma3VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                             const Gemma3VisionSizes& sizes) {
  // The folder has to exist before the first file is saved; one that already exists is accepted.
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", gemma3VisionWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", gemma3VisionConfigJSON(options, sizes));
  write("preprocessor_config.json", gemma3PreprocessorJSON(sizes));
  write("tokenizer.json", gemma3TokenizerJSON());
  write("tokenizer_config.json", gemma3TokenizerConfigJSON());
}

}  // namespace tinymodel
