// The Gemma 4 vision-language folder: the tiny Gemma 4 text model (see
// TinyGemma4.cpp) described by "text_config" with its weights under
// "model.language_model.", a two-block vision tower under
// "model.vision_tower." (patch 16, pooling 3, position table of 32 rows per
// axis, norms drawn around one), the embedder under "model.embed_vision.",
// one audio tensor as published checkpoints carry, a processor configuration
// with its picture settings nested under "image_processor", and a tokenizer
// that adds the picture, video, begin and end tokens. The unified folder
// shares the text weights, tokenizer and template, with a patch embedder in
// place of the tower.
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

// The position in this list sets the id: the first token gets TinyTokenizer::size(), the next one
// more. The names differ only in their bars: "<|image>" begins a picture, "<image|>" ends it and
// "<|image|>" stands for its content. Adding or reordering entries also affects the loop bound in
// `gemma4VisionTokenId`, the id counts given to `gemma4LanguageWeights` and the audio id.
const char* const gemma4VisionTokens[] = {"<|image|>", "<|video|>", "<|image>", "<image|>"};

// Forces the plain text layout whatever the caller set, because the functions here add the prefix
// and the "text_config" wrapping themselves; leaving the flag on would apply them twice.
TinyModelOptions gemma4TextOptions(const TinyModelOptions& o) {
  TinyModelOptions text = o;
  text.family = Family::gemma4;
  text.gemma4VisionLanguageLayout = false;
  return text;
}

// The tiny Gemma 4 text model's weights under "model.language_model.".
std::map<std::string, Array> gemma4LanguageWeights(const TinyModelOptions& o, std::int64_t mediaTokens) {
  // Media ids follow directly after the tokenizer's, so four of them need rows up to
  // TinyTokenizer::size() + 3. Checking first means that too small a vocabulary throws before any
  // weight is drawn.
  if (o.vocabularySize < TinyTokenizer::size() + mediaTokens)
    throw std::invalid_argument("the vocabulary must hold the tokenizer's " +
                                std::to_string(TinyTokenizer::size() + mediaTokens) + " ids");
  std::map<std::string, Array> out;
  // Here every name ends up under the prefix: "model.norm.weight" swaps its "model." for it, and a
  // name such as "lm_head.weight" has it put in front, unlike in the layout that `gemma4Weights`
  // writes itself.
  for (auto& [name, array] : detail::gemma4Weights(gemma4TextOptions(o)))
    out.emplace(
        name.rfind("model.", 0) == 0 ? "model.language_model." + name.substr(6) : "model.language_model." + name,
        array);
  return out;
}

// A float32 tensor drawn from its own stream; a vector when `columns` is 0.
void gemma4DrawnTensor(std::map<std::string, Array>& out, const TinyModelOptions& o, const std::string& name,
                       std::int64_t rows, std::int64_t columns, float center, float spread,
                       const std::string& suffix = ".weight") {
  // The format is changed on a copy, so media tensors stay float32 beside quantised text weights.
  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
}

// The projection of `width` media features into the text width, under
// "model." + `embedder`.
void gemma4EmbedderProjection(std::map<std::string, Array>& out, const TinyModelOptions& o, const std::string& embedder,
                              std::int64_t width) {
  // Rows are the text width and columns the media width, so the spread follows the columns: a
  // width of 6 gives sqrt(3 / 6), about 0.71.
  gemma4DrawnTensor(out, o, "model." + embedder + ".embedding_projection", o.hiddenSize, width, 0.0f,
                    std::sqrt(3.0f / static_cast<float>(width)));
}

// Starts from the prefixed text weights and adds the tower, the embedder and the audio tensor. The
// optional tensors follow flags in the sizes, so the configuration must be written from the same
// sizes.
std::map<std::string, Array> gemma4VisionWeights(const TinyModelOptions& o, const Gemma4VisionSizes& v) {
  // Four ids, one for each entry of `gemma4VisionTokens`.
  std::map<std::string, Array> out = gemma4LanguageWeights(o, 4);
  TinyModelOptions tower = o;
  tower.format = WeightFormat::float32;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    gemma4DrawnTensor(out, o, name, rows, columns, center, spread, suffix);
  };
  // The matrix sits one level deeper than its bounds: "q_proj.linear.weight" lies beside
  // "q_proj.input_min".
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    tensor(name + ".linear", rows, in, 0.0f, std::sqrt(3.0f / static_cast<float>(in)));
    // This flag decides only whether the bounds are stored. Whether a reader is told to clip comes
    // from `clippedLinears` in the configuration, so the two can be set independently.
    if (!v.clippingBounds) return;
    // Bounds that clip some values: inputs to ±1.5, outputs to ±2.
    out[name + ".input_min"] = Array::scalar(-1.5, arrays::Dtype::Float32);
    // The bounds are scalars without dimensions, one set for each projection.
    out[name + ".input_max"] = Array::scalar(1.5, arrays::Dtype::Float32);
    out[name + ".output_min"] = Array::scalar(-2.0, arrays::Dtype::Float32);
    out[name + ".output_max"] = Array::scalar(2.0, arrays::Dtype::Float32);
  };
  auto norm = [&](const std::string& name, std::int64_t size) { tensor(name, size, 0, 1.0f, 0.2f); };
  const std::int64_t V = v.width, d = v.headDim, p = v.patch;
  const std::string t = "model.vision_tower.";
  // Each patch arrives flattened with three channels: a patch of 16 gives 3 * 16 * 16 = 768 inputs
  // and a spread of sqrt(3 / 768) = 0.0625.
  tensor(t + "patch_embedder.input_proj", V, 3 * p * p, 0.0f, std::sqrt(3.0f / static_cast<float>(3 * p * p)));
  // The axis comes first here, giving one table of positions for each of the two picture axes; the
  // unified model puts the position first. It is built directly from float values, so the storage
  // format plays no part, and the number drawn must equal the product of the shape.
  out[t + "patch_embedder.position_embedding_table"] =
      Array(detail::drawValues(tower, t + "patch_embedder.position_embedding_table",
                               static_cast<std::size_t>(2 * v.positions * V), 0.0f, 0.5f),
            {2, v.positions, V});
  for (std::int64_t i = 0; i < v.layers; ++i) {
    const std::string l = t + "encoder.layers." + std::to_string(i) + ".";
    // Queries use all heads while keys and values use `kvHeads`, so those two may have fewer rows.
    // The output projection takes the joined heads, heads * d, back to the tower width.
    linear(l + "self_attn.q_proj", v.heads * d, V);
    linear(l + "self_attn.k_proj", v.kvHeads * d, V);
    linear(l + "self_attn.v_proj", v.kvHeads * d, V);
    linear(l + "self_attn.o_proj", V, v.heads * d);
    // These norms are as wide as one head, not the whole projection, so the same weights serve
    // every head.
    norm(l + "self_attn.q_norm", d);
    norm(l + "self_attn.k_norm", d);
    linear(l + "mlp.gate_proj", v.intermediate, V);
    linear(l + "mlp.up_proj", v.intermediate, V);
    linear(l + "mlp.down_proj", V, v.intermediate);
    for (const char* name :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
      norm(l + name, V);
  }
  // The same flag is written as "standardize" in the configuration, so the tensors are present
  // exactly when a reader is told to use them. Their empty suffix keeps ".weight" out of the
  // names.
  if (v.standardize) {
    tensor(t + "std_bias", V, 0, 0.0f, 0.5f, "");
    tensor(t + "std_scale", V, 0, 1.0f, 0.3f, "");
  }
  // The tower's output width is the embedder's input width, so both come from V.
  gemma4EmbedderProjection(out, o, "embed_vision", V);
  // The configuration for this folder has no audio section, so a reader has to accept a tensor
  // that no setting describes.
  out["model.audio_tower.subsample_conv_projection.weight"] = arrays::zeros({4, 4});
  return out;
}

// The unified model's patch embedder under "model.vision_embedder." (layer
// norms drawn around one, the position table [positions, 2, width]), its
// projection under "model.embed_vision.", and an audio projection the model
// without audio drops.
std::map<std::string, Array> gemma4UnifiedWeights(const TinyModelOptions& o, const Gemma4UnifiedSizes& v) {
  // Five ids here: the four vision tokens and the audio token that follows them.
  std::map<std::string, Array> out = gemma4LanguageWeights(o, 5);
  // One input is a whole pooled square of pixels instead of a single patch: patch 16 and pooling 3
  // give a side of 48 and 48 * 48 * 3 = 6912 values.
  const std::int64_t E = v.width, side = v.patch * v.pooling, values = side * side * 3;
  const std::string e = "model.vision_embedder.";
  // Keeps the whole patch embedder in float32, whatever the format of the text weights.
  TinyModelOptions table = o;
  table.format = WeightFormat::float32;
  auto layerNorm = [&](const std::string& name, std::int64_t size) {
    detail::storeDrawnLayerNorm(out, table, name, size);
  };
  // The sizes follow the path of a patch: the first norm works on raw pixel values, the dense
  // layer brings them to E, and the later norms work at that width.
  layerNorm(e + "patch_ln1", values);
  detail::storeDrawnLinear(out, table, e + "patch_dense", E, values);
  layerNorm(e + "patch_ln2", E);
  // Position first and axis second, the reverse of the tower's table. Swapping them would keep the
  // element count and so pass unnoticed here while mixing up the entries.
  out[e + "pos_embedding"] =
      Array(detail::drawValues(table, e + "pos_embedding", static_cast<std::size_t>(2 * v.positions * E), 0.0f, 0.5f),
            {v.positions, 2, E});
  layerNorm(e + "pos_norm", E);
  gemma4EmbedderProjection(out, o, "embed_vision", E);
  // The audio width of 6 appears only here; the unified configuration does not repeat it.
  gemma4EmbedderProjection(out, o, "embed_audio", 6);
  return out;
}

// Token ids come from the same helper as in config.json and the tokenizer, so the three files
// agree.
std::string gemma4ProcessorJSON(const Gemma4VisionSizes& v) {
  // Mean 0 and deviation 1 leave a value unchanged, (x - 0) / 1 = x, so the statistics agree with
  // normalisation being off. The soft token limit is written under two keys that must stay equal.
  nlohmann::ordered_json json = {{"processor_class", "Gemma4Processor"},
                                 {"image_processor",
                                  {{"do_normalize", false},
                                   {"image_mean", {0.0, 0.0, 0.0}},
                                   {"image_std", {1.0, 1.0, 1.0}},
                                   {"max_soft_tokens", v.maxSoftTokens},
                                   {"image_seq_length", v.maxSoftTokens},
                                   {"patch_size", v.patch},
                                   {"pooling_kernel_size", v.pooling}}},
                                 {"image_token_id", gemma4VisionTokenId("<|image|>")},
                                 {"boi_token_id", gemma4VisionTokenId("<|image>")},
                                 {"eoi_token_id", gemma4VisionTokenId("<image|>")},
                                 {"video_token_id", gemma4VisionTokenId("<|video|>")},
                                 {"video_soft_tokens_per_frame", v.softTokensPerFrame},
                                 {"video_max_frames", 4}};
  return json.dump(1);
}

// The unified processor's settings: the picture keys nested under
// "image_processor", the token ids at the top.
std::string gemma4UnifiedProcessorJSON(const Gemma4UnifiedSizes& v) {
  // Unlike the tower's processor settings, these give no mean or deviation and no video frame
  // limits, but they add the audio token id.
  nlohmann::ordered_json json = {{"processor_class", "Gemma4UnifiedProcessor"},
                                 {"image_processor",
                                  {{"do_normalize", false},
                                   {"max_soft_tokens", v.maxSoftTokens},
                                   {"patch_size", v.patch},
                                   {"pooling_kernel_size", v.pooling}}},
                                 {"image_token_id", gemma4VisionTokenId("<|image|>")},
                                 {"audio_token_id", gemma4UnifiedAudioTokenId()},
                                 {"video_token_id", gemma4VisionTokenId("<|video|>")},
                                 {"boi_token_id", gemma4VisionTokenId("<|image>")},
                                 {"eoi_token_id", gemma4VisionTokenId("<image|>")}};
  return json.dump(1);
}

// Asks for each id by name instead of counting here, so the numbering rule stays in
// `gemma4VisionTokenId`. Both folder writers use the result.
std::string gemma4TokenizerJSON() {
  std::vector<std::pair<std::string, std::int64_t>> tokens;
  for (const char* token : gemma4VisionTokens) tokens.emplace_back(token, gemma4VisionTokenId(token));
  return TinyTokenizer::tokenizerJSON(tokens);
}

// Keeps the tiny tokenizer's other settings and replaces the template. A picture or video part
// writes a single token with no line breaks around it, and parts of an unlisted type write
// nothing.
std::string gemma4TokenizerConfigJSON() {
  // System content is a text; other messages' content a list of parts, each
  // picture part one "<|image|>" and each video part one "<|video|>".
  const std::string chatTemplate =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
      "{%- if message['content'] is string %}{{- message['content'] | trim }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '<|image|>' }}"
      "{%- elif part['type'] == 'video' %}{{- '<|video|>' }}"
      "{%- elif part['type'] == 'text' %}{{- part['text'] | trim }}{%- endif %}"
      "{%- endfor %}{%- endif %}"
      "{{- '<|eot_id|>' }}"
      "{%- endfor %}"
      "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";
  // The ordered parse keeps the keys in their original sequence when the text is written again.
  auto json = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  json["chat_template"] = chatTemplate;
  return json.dump(1);
}

}  // namespace

// Compares whole strings, so "<|image>" finds index 2 and returns TinyTokenizer::size() + 2. Other
// text, the audio token included, throws instead of yielding an id that could be mistaken for a
// real one.
std::int64_t gemma4VisionTokenId(const std::string& token) {
  // The bound is the length of `gemma4VisionTokens` written out by hand; the two have to change
  // together.
  for (std::int64_t i = 0; i < 4; ++i)
    if (token == gemma4VisionTokens[i]) return TinyTokenizer::size() + i;
  throw std::invalid_argument("not a Gemma 4 vision token: " + token);
}

// Builds the text settings by way of `configJSON`, then nests them, so changes to the plain Gemma
// 4 configuration arrive here without further edits.
std::string gemma4VisionConfigJSON(const TinyModelOptions& o, const Gemma4VisionSizes& v) {
  nlohmann::ordered_json text = jsontext::parseOrdered(configJSON(gemma4TextOptions(o)));
  // Overwrites the type the plain configuration gave, since the outer object now carries the
  // model's own type.
  text["model_type"] = "gemma4_text";
  // When off, the key is left out, not set to false.
  if (v.bidirectional) text["use_bidirectional_attention"] = "vision";
  // The vision numbers are the same fields that size the tensors in `gemma4VisionWeights`; a
  // reader given other values would expect other shapes.
  nlohmann::ordered_json json = {{"architectures", {"Gemma4ForConditionalGeneration"}},
                                 {"model_type", "gemma4"},
                                 {"text_config", text},
                                 {"vision_config",
                                  {{"model_type", "gemma4_vision"},
                                   {"num_hidden_layers", v.layers},
                                   {"hidden_size", v.width},
                                   {"intermediate_size", v.intermediate},
                                   {"num_attention_heads", v.heads},
                                   {"num_key_value_heads", v.kvHeads},
                                   {"head_dim", v.headDim},
                                   {"patch_size", v.patch},
                                   {"pooling_kernel_size", v.pooling},
                                   {"position_embedding_size", v.positions},
                                   {"default_output_length", v.maxSoftTokens},
                                   {"use_clipped_linears", v.clippedLinears},
                                   {"standardize", v.standardize},
                                   {"rope_parameters", {{"rope_theta", 100.0}, {"rope_type", "default"}}}}},
                                 {"image_token_id", gemma4VisionTokenId("<|image|>")},
                                 {"boi_token_id", gemma4VisionTokenId("<|image>")},
                                 {"eoi_token_id", gemma4VisionTokenId("<image|>")},
                                 {"vision_soft_tokens_per_video_frame", v.softTokensPerFrame}};
  // Leaving the id out affects this file only; the tokenizer and the processor settings still list
  // the video token.
  if (v.videoToken) json["video_token_id"] = gemma4VisionTokenId("<|video|>");
  // Copies these settings to the top while the text part keeps its own. "quantization" is there
  // only if the text configuration wrote it, and the check keeps a missing key from being inserted
  // as null.
  for (const char* key : {"bos_token_id", "eos_token_id", "torch_dtype", "quantization"})
    if (text.contains(key)) json[key] = text[key];
  return json.dump(1);
}

// Weights and settings come from the same two arguments, so a change to the sizes reaches each
// file that depends on them.
void writeGemma4VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                             const Gemma4VisionSizes& sizes) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  // The weights are complete before saving starts, so a vocabulary that is too small throws with
  // the folder created but none of the files written.
  arrays::saveSafetensors(folder / "model.safetensors", gemma4VisionWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", gemma4VisionConfigJSON(options, sizes));
  write("processor_config.json", gemma4ProcessorJSON(sizes));
  write("tokenizer.json", gemma4TokenizerJSON());
  write("tokenizer_config.json", gemma4TokenizerConfigJSON());
}

// The first id after the four vision tokens, which is why the unified weights ask for room for
// five.
std::int64_t gemma4UnifiedAudioTokenId() { return TinyTokenizer::size() + 4; }

// Follows the same steps as `gemma4VisionConfigJSON`, but describes a patch embedder, so it has no
// layer, head or feed-forward sizes.
std::string gemma4UnifiedConfigJSON(const TinyModelOptions& o, const Gemma4UnifiedSizes& v) {
  nlohmann::ordered_json text = jsontext::parseOrdered(configJSON(gemma4TextOptions(o)));
  text["model_type"] = "gemma4_text";
  if (v.bidirectional) text["use_bidirectional_attention"] = "vision";
  // The embedding and output widths are both `width`, because the patch embedder ends at the width
  // that "embed_vision" takes in. "mm_posemb_size" is the first dimension of the position table.
  nlohmann::ordered_json json = {{"model_type", "gemma4_unified"},
                                 {"text_config", text},
                                 {"vision_config",
                                  {{"model_type", "gemma4_unified_vision"},
                                   {"patch_size", v.patch},
                                   {"pooling_kernel_size", v.pooling},
                                   {"mm_embed_dim", v.width},
                                   {"mm_posemb_size", v.positions},
                                   {"num_soft_tokens", v.maxSoftTokens},
                                   {"output_proj_dims", v.width}}},
                                 {"image_token_id", gemma4VisionTokenId("<|image|>")},
                                 {"audio_token_id", gemma4UnifiedAudioTokenId()},
                                 {"video_token_id", gemma4VisionTokenId("<|video|>")},
                                 {"boi_token_id", gemma4VisionTokenId("<|image>")},
                                 {"eoi_token_id", gemma4VisionTokenId("<image|>")},
                                 {"vision_soft_tokens_per_image", v.maxSoftTokens}};
  // The same lifting as for the tower model: present keys are repeated at the top and absent ones
  // are skipped.
  for (const char* key : {"bos_token_id", "eos_token_id", "torch_dtype", "quantization"})
    if (text.contains(key)) json[key] = text[key];
  return json.dump(1);
}

// Writes the same five file names as `writeGemma4VisionFolder`, so using one folder for both
// replaces the earlier model.
void writeGemma4UnifiedFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                              const Gemma4UnifiedSizes& sizes) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  // Runs the vocabulary check for five ids before saving, so a size that just suffices for the
  // tower model is one row short here.
  arrays::saveSafetensors(folder / "model.safetensors", gemma4UnifiedWeights(options, sizes), {{"format", "mlx"}});
  write("config.json", gemma4UnifiedConfigJSON(options, sizes));
  write("processor_config.json", gemma4UnifiedProcessorJSON(sizes));
  // The tokenizer and its template are those of the tower folder, which keeps the vision ids
  // identical in both.
  write("tokenizer.json", gemma4TokenizerJSON());
  write("tokenizer_config.json", gemma4TokenizerConfigJSON());
}

}  // namespace tinymodel
