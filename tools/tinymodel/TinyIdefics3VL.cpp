// The Idefics3 / SmolVLM vision-language folder: a Llama text model, a
// square-picture tower with learned positions and the pixel-shuffle
// connector, stored under the published "model." prefixes so that loading
// exercises the renaming; a processor configuration; a tokenizer with the
// picture tokens and a "User: " / "Assistant: " chat template.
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

// Builds a tiny Idefics3-style folder by wrapping a Llama text model with a vision tower and a
// connector. The text weights come from the shared weight maker, are renamed, and then share one
// map with the picture weights. Weights and configuration both take their text options from here,
// which keeps the vocabulary the same in both: the picture token's id plus three, enough for the
// three picture tokens. The folder writer passes one set of sizes to every step that needs them,
// so ids, shapes and processor settings match.
TinyModelOptions idefics3TextOptions(const TinyModelOptions& o, const Idefics3VisionSizes& v) {
  TinyModelOptions text = o;
  text.family = Family::llama;
  text.vocabularySize = idefics3ImageTokenId(v) + 3;
  return text;
}

std::map<std::string, Array> idefics3VisionWeights(const TinyModelOptions& o, const Idefics3VisionSizes& v) {
  std::map<std::string, Array> out;
  for (auto& [key, value] : makeWeights(idefics3TextOptions(o, v))) {
    // The six characters of "model." are cut and the longer prefix put in their place:
    // "model.norm.weight" becomes "model.text_model.norm.weight". A key without that prefix, such
    // as a separate output head, keeps its name.
    if (key.rfind("model.", 0) == 0)
      out.emplace("model.text_model." + key.substr(6), std::move(value));
    else
      out.emplace(key, std::move(value));
  }
  // The head count is not passed on, as it appears in the configuration alone; the kernel layout
  // is asked for as channels last.
  detail::addSigLIPTower(out, o, "model.vision_model.",
                         {v.width, v.intermediate, v.layers, v.patch, v.image, /*channelsLast=*/true});
  // Scaled up so that a picture visibly moves the text model's logits.
  const std::int64_t D = v.width, s = v.scaleFactor;
  const std::string proj = "model.connector.modality_projection.proj";
  // The pixel shuffle folds s x s neighbouring patches into one vector, so the projection reads D
  // * s * s inputs. With D = 16 and s = 2 that is 64 inputs per text channel.
  const std::size_t count = static_cast<std::size_t>(o.hiddenSize * D * s * s);
  // A copy with its format set to float32 keeps the connector in floating point even when the text
  // model is quantised.
  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  detail::storeValues(
      out, tower, proj,
      detail::drawValues(tower, proj + ".weight", count, 0.0f, 2.0f * std::sqrt(3.0f / static_cast<float>(D * s * s))),
      o.hiddenSize, D * s * s, false);
  return out;
}

std::string idefics3ProcessorJSON(const Idefics3VisionSizes& v) {
  // Tokens per square picture: a side of 56 with patches of 14 and a scale of 2 gives 4 * 4 / 4 =
  // 4. The divisions drop remainders, so the side should be a multiple of patch times scale.
  const std::int64_t features = (v.image / v.patch) * (v.image / v.patch) / (v.scaleFactor * v.scaleFactor);
  // The "max_image_size" edge repeats the side the tower was built for, while "size" is a separate
  // limit taken from the options.
  nlohmann::ordered_json json = {{"processor_class", v.processorClass},
                                 {"image_processor_type", "Idefics3ImageProcessor"},
                                 {"image_mean", {0.5, 0.5, 0.5}},
                                 {"image_std", {0.5, 0.5, 0.5}},
                                 {"size", {{"longest_edge", v.longestEdge}}},
                                 {"max_image_size", {{"longest_edge", v.image}}},
                                 {"video_sampling", {{"fps", v.fps}, {"max_frames", 64}}},
                                 {"image_seq_len", features}};
  return json.dump(1);
}

std::string idefics3TokenizerJSON(const Idefics3VisionSizes& v) {
  // The three ids are consecutive, which is what the vocabulary's "+ 3" counts on; a fourth token
  // needs both places changed.
  const std::int64_t id = idefics3ImageTokenId(v);
  return TinyTokenizer::tokenizerJSON(
      {{"<image>", id}, {"<fake_token_around_image>", id + 1}, {"<global-img>", id + 2}});
}

std::string idefics3TokenizerConfigJSON() {
  // Content may be a string or a list of parts, and a role other than user or system is written as
  // the assistant. The doubled backslash leaves an escape for the template engine to turn into a
  // newline. A user's "Hi" gives "User: Hi<|eot_id|>", a newline, then "Assistant:" without a
  // trailing space when a reply is prompted.
  const std::string chatTemplate =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{%- if message['role'] == 'user' %}{{- 'User: ' }}"
      "{%- elif message['role'] == 'system' %}{{- 'System: ' }}"
      "{%- else %}{{- 'Assistant: ' }}{%- endif %}"
      "{%- if message['content'] is string %}{{- message['content'] }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '<image>' }}"
      "{%- elif part['type'] == 'text' %}{{- part['text'] }}{%- endif %}"
      "{%- endfor %}{%- endif %}"
      "{{- '<|eot_id|>\\n' }}"
      "{%- endfor %}"
      "{%- if add_generation_prompt %}{{- 'Assistant:' }}{%- endif %}";
  auto json = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  json["chat_template"] = chatTemplate;
  return json.dump(1);
}

}  // namespace

// Zero or a negative id selects the default, the first id after the tokenizer's own tokens.
std::int64_t idefics3ImageTokenId(const Idefics3VisionSizes& sizes) {
  return sizes.imageTokenId > 0 ? sizes.imageTokenId : TinyTokenizer::size();
}

std::string idefics3VisionConfigJSON(const TinyModelOptions& o, const Idefics3VisionSizes& v) {
  const TinyModelOptions text = idefics3TextOptions(o, v);
  // Vocabulary size, weight tying and the position limit stand both at the top and under
  // "text_config", so a change has to be made in both.
  nlohmann::ordered_json json = {
      {"architectures", {"Idefics3ForConditionalGeneration"}},
      {"model_type", v.modelType},
      {"scale_factor", v.scaleFactor},
      {"image_token_id", idefics3ImageTokenId(v)},
      {"vocab_size", text.vocabularySize},
      {"text_config",
       {{"model_type", "llama"},
        {"hidden_size", o.hiddenSize},
        {"num_hidden_layers", o.layers},
        {"intermediate_size", o.intermediateSize},
        {"num_attention_heads", o.attentionHeads},
        {"num_key_value_heads", o.kvHeads},
        {"rms_norm_eps", o.rmsNormEps},
        {"vocab_size", text.vocabularySize},
        {"rope_theta", o.ropeTheta},
        {"max_position_embeddings", 8192},
        {"tie_word_embeddings", o.tieWordEmbeddings}}},
      {"vision_config",
       {{"model_type", "idefics3_vision"},
        {"num_hidden_layers", v.layers},
        {"hidden_size", v.width},
        {"intermediate_size", v.intermediate},
        {"num_attention_heads", v.heads},
        {"patch_size", v.patch},
        {"image_size", v.image}}},
      {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
      {"eos_token_id",
       {TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken), TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)}},
      {"tie_word_embeddings", o.tieWordEmbeddings},
      {"max_position_embeddings", 8192},
      {"torch_dtype", "float32"}};
  // The block is written for the two affine formats alone, with the group size and bits a loader
  // needs to unpack the weights.
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

void writeIdefics3VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                               const Idefics3VisionSizes& sizes) {
  // The directory must exist before the weights and the JSON files are written into it.
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", idefics3VisionWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", idefics3VisionConfigJSON(options, sizes));
  write("preprocessor_config.json", idefics3ProcessorJSON(sizes));
  write("tokenizer.json", idefics3TokenizerJSON(sizes));
  write("tokenizer_config.json", idefics3TokenizerConfigJSON());
}

}  // namespace tinymodel
