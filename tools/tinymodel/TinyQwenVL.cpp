// The Qwen2-VL and Qwen2.5-VL folders: a Qwen2 text model (query, key and
// value biases) under the published "model." names, a vision tower under
// "visual." with the published patch size 14, merge size 2 and two frames a
// temporal patch, the mrope sections of the three position streams, a
// preprocessor configuration, and a tokenizer that adds the four vision
// tokens with a chat template writing one vision block per picture and
// video part. The Qwen3-VL folder: a Qwen3 text model under
// "model.language_model." described by "text_config", a tower under
// "model.visual." with patch size 16, a 4 x 4 learned position table and
// one deepstack merger, and the same tokenizer.
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>
#include <stdexcept>

namespace tinymodel {

namespace {

const char* const visionTokens[] = {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>"};

}  // namespace

// Single source of the vision ids for the configurations, the tokenizer and the chat vocabulary.
// The text must match an entry exactly; any other string throws instead of yielding a usable id.
std::int64_t qwenVLTokenId(const std::string& token) {
  // The bound repeats the length of visionTokens, and qwenVLFamilyWeights reserves the same four
  // ids, so a fifth token needs all three changed.
  for (std::int64_t i = 0; i < 4; ++i)
    if (token == visionTokens[i]) return TinyTokenizer::size() + i;
  throw std::invalid_argument("not a vision token: " + token);
}

}  // namespace tinymodel

namespace tinymodel::detail {

using arrays::Array;

namespace {

// Used by the Qwen2-VL and Qwen2.5-VL towers; the Qwen3-VL tower has its own size below.
constexpr std::int64_t patchSize = 14;
// A merger joins 2 x 2 neighbouring patches, so its input is 32 * 2 * 2 = 128 wide.
constexpr std::int64_t mergeSize = 2;
constexpr std::int64_t temporalPatchSize = 2;
// The tower's own width and heads (head width 16, a multiple of 4).
constexpr std::int64_t towerWidth = 32;
// Must divide towerWidth: 32 / 2 gives the head width of 16.
constexpr std::int64_t towerHeads = 2;
// Block indexes in the vision configurations (0 for deepstack, towerDepth - 1 for full attention)
// must stay below this depth.
constexpr std::int64_t towerDepth = 2;

}  // namespace

// Qwen3.5 families are not included, even when their folder carries the Qwen3-VL tower.
bool isQwenVLFamily(Family family) {
  return family == Family::qwen2VL || family == Family::qwen25VL || family == Family::qwen3VL;
}

// Anything other than the Qwen3-VL and Qwen2.5-VL families falls through to the Qwen2-VL name, so
// callers should test isQwenVLFamily first.
std::string qwenVLArchitecture(Family family) {
  if (family == Family::qwen3VL) return "Qwen3VLForConditionalGeneration";
  return family == Family::qwen25VL ? "Qwen2_5_VLForConditionalGeneration" : "Qwen2VLForConditionalGeneration";
}

namespace {

constexpr std::int64_t qwen3PatchSize = 16;
// Number of rows in the learned position table, the 4 x 4 grid flattened; the tensor and
// "num_position_embeddings" both take it from here.
constexpr std::int64_t qwen3PositionTable = 16;

// Generates an ordinary Qwen3 text model from a copy of the options, renames its tensors to the
// nested layout, then adds the tower to the same map.
std::map<std::string, Array> qwen3VLWeights(const TinyModelOptions& o) {
  TinyModelOptions text = o;
  text.family = Family::qwen3;
  std::map<std::string, Array> out;
  // Only the leading "model." (six characters) is replaced: "model.norm.weight" becomes
  // "model.language_model.norm.weight", while a key outside that prefix, such as an output head,
  // keeps its name. The arrays are moved out of the temporary map, which lives until the loop
  // ends.
  for (auto& [key, value] : makeWeights(text))
    out.emplace(key.starts_with("model.") ? "model.language_model." + key.substr(6) : key, std::move(value));

  addQwen3VLTower(o, out);
  return out;
}

// The text keys move under "text_config"; the top level keeps the
// folder-wide ones.
void addQwen3VLKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  // Rows and columns each get a third of the half-width, rounded down, and time takes the rest, so
  // the sections always add up to half. A head of 32 gives half = 16, rows = 5 and sections 6, 5,
  // 5.
  const std::int64_t half = o.resolvedHeadDimensions() / 2;
  const std::int64_t rows = half / 3;
  nlohmann::ordered_json text = {{"model_type", "qwen3_vl_text"}, {"head_dim", o.resolvedHeadDimensions()}};
  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "num_key_value_heads",
        "rms_norm_eps", "vocab_size", "max_position_embeddings", "rope_theta", "tie_word_embeddings"}) {
    // Indexing a missing key would insert null, so the general keys must already be in json when
    // this runs. The value has to be copied before the erase below.
    text[key] = json[key];
    json.erase(key);
  }
  // The nested object already holds the resolved head width, so a top-level copy would be a second
  // place to keep in step.
  json.erase("head_dim");
  text["rope_scaling"] = {
      {"mrope_interleaved", true}, {"mrope_section", {half - 2 * rows, rows, rows}}, {"rope_type", "default"}};
  json["text_config"] = text;
  json["vision_config"] = qwen3VLVisionConfig(o);
}

}  // namespace

// Adds the tower to the caller's map without touching the text tensors already there. Both the
// Qwen3-VL and the Qwen3.5 folders use it, so a change of name or shape reaches both, and
// qwen3VLVisionConfig has to describe the same shapes.
void addQwen3VLTower(const TinyModelOptions& o, std::map<std::string, Array>& out) {
  TinyModelOptions tower = o;
  // Quantised folders keep a bfloat16 tower; only the copied options change, so the text format is
  // unaffected.
  if (o.format != WeightFormat::float32) tower.format = WeightFormat::bfloat16;
  const std::int64_t E = towerWidth, merged = E * mergeSize * mergeSize;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    detail::storeDrawnLinear(out, tower, name, rows, in);
  };
  auto norm = [&](const std::string& name, std::int64_t size) { detail::storeDrawnLayerNorm(out, tower, name, size); };
  const std::string v = "model.visual.";
  // Inputs feeding one output channel: 3 * 2 * 16 * 16 = 1536, which makes the spread sqrt(3 /
  // 1536), about 0.044.
  const std::int64_t patchValues = 3 * temporalPatchSize * qwen3PatchSize * qwen3PatchSize;
  Array patch = Array(drawValues(tower, v + "patch_embed.proj.weight", static_cast<std::size_t>(E * patchValues), 0.0f,
                                 std::sqrt(3.0f / static_cast<float>(patchValues))),
                      {E, 3, temporalPatchSize, qwen3PatchSize, qwen3PatchSize});
  // This five-dimensional tensor is built directly instead of through the storing helpers, so its
  // conversion to the folder's float type has to be done here.
  if (tower.format == WeightFormat::bfloat16) patch = arrays::astype(patch, arrays::Dtype::BFloat16);
  out[v + "patch_embed.proj.weight"] = patch;
  tensor(v + "patch_embed.proj", E, 0, 0.0f, 0.1f, ".bias");
  tensor(v + "pos_embed", qwen3PositionTable, E, 0.0f, 0.5f);
  for (std::int64_t i = 0; i < towerDepth; ++i) {
    const std::string p = v + "blocks." + std::to_string(i) + ".";
    norm(p + "norm1", E);
    norm(p + "norm2", E);
    // Query, key and value share one matrix, hence 3 * 32 = 96 rows.
    linear(p + "attn.qkv", 3 * E, E);
    linear(p + "attn.proj", E, E);
    linear(p + "mlp.linear_fc1", 2 * E, E);
    linear(p + "mlp.linear_fc2", E, 2 * E);
  }
  // The main merger normalises each patch at width 32 before the join, whereas the deepstack
  // merger below normalises the joined 128 values. The two norm sizes are therefore meant to
  // differ.
  norm(v + "merger.norm", E);
  linear(v + "merger.linear_fc1", merged, merged);
  // Projects to the text model's hidden size, so that picture vectors fit among the token
  // embeddings.
  linear(v + "merger.linear_fc2", o.hiddenSize, merged);
  // Entry 0 of this list belongs to the single index in "deepstack_visual_indexes"; adding an
  // index there calls for another merger here.
  norm(v + "deepstack_merger_list.0.norm", merged);
  linear(v + "deepstack_merger_list.0.linear_fc1", merged, merged);
  linear(v + "deepstack_merger_list.0.linear_fc2", o.hiddenSize, merged);
}

// Describes the tensors of addQwen3VLTower and draws on the same constants. The MLP width of 2 *
// 32 = 64 is written out separately in both functions and must be changed in both.
nlohmann::ordered_json qwen3VLVisionConfig(const TinyModelOptions& o) {
  return {{"model_type", "qwen3_vl"},
          {"depth", towerDepth},
          {"hidden_size", towerWidth},
          {"intermediate_size", 2 * towerWidth},
          {"out_hidden_size", o.hiddenSize},
          {"num_heads", towerHeads},
          {"patch_size", qwen3PatchSize},
          {"spatial_merge_size", mergeSize},
          {"temporal_patch_size", temporalPatchSize},
          {"num_position_embeddings", qwen3PositionTable},
          {"deepstack_visual_indexes", {0}},
          {"hidden_act", "gelu_pytorch_tanh"}};
}

// Writes into the object it is given; the Qwen3.5 path passes the top level of its configuration,
// beside "text_config".
void addQwenVLTokenIds(nlohmann::ordered_json& json) {
  json["vision_start_token_id"] = qwenVLTokenId("<|vision_start|>");
  json["vision_end_token_id"] = qwenVLTokenId("<|vision_end|>");
  json["image_token_id"] = qwenVLTokenId("<|image_pad|>");
  json["video_token_id"] = qwenVLTokenId("<|video_pad|>");
}

// Checks the vocabulary for all three families, hands Qwen3-VL to its own builder, and otherwise
// builds a Qwen2 text model and adds the "visual." tensors to its map.
std::map<std::string, Array> qwenVLFamilyWeights(const TinyModelOptions& o) {
  // The highest vision id is the tokenizer's size plus 3, so a vocabulary of exactly size plus 4
  // passes; a smaller one would leave ids without an embedding row.
  if (o.vocabularySize < TinyTokenizer::size() + 4)
    throw std::invalid_argument("the vocabulary must hold the tokenizer's " +
                                std::to_string(TinyTokenizer::size() + 4) + " ids");
  if (o.family == Family::qwen3VL) return qwen3VLWeights(o);
  TinyModelOptions text = o;
  text.family = Family::qwen2;
  std::map<std::string, Array> out = makeWeights(text);

  // The tower stays in float (bfloat16 in the quantised folders), as the
  // published conversions keep it.
  TinyModelOptions tower = o;
  if (o.format != WeightFormat::float32) tower.format = WeightFormat::bfloat16;
  const bool qwen25 = o.family == Family::qwen25VL;
  const std::int64_t E = towerWidth;
  const std::int64_t mlp = 2 * E;
  const std::int64_t merged = E * mergeSize * mergeSize;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    detail::storeDrawnLinear(out, tower, name, rows, in);
  };
  // Scales are drawn around 1 and biases around 0. Qwen2.5-VL norms have a scale only, so a bias
  // is stored just for Qwen2-VL.
  auto norm = [&](const std::string& name, std::int64_t size) {
    tensor(name, size, 0, 1.0f, 0.1f);
    if (!qwen25) tensor(name, size, 0, 0.0f, 0.1f, ".bias");
  };

  // The published layout [out, channels, frames, rows, columns].
  const std::int64_t patchValues = 3 * temporalPatchSize * patchSize * patchSize;
  // Each output channel has 3 * 2 * 14 * 14 = 1176 inputs, and the spread follows from that count.
  out["visual.patch_embed.proj.weight"] =
      Array(drawValues(tower, "visual.patch_embed.proj.weight", static_cast<std::size_t>(E * patchValues), 0.0f,
                       std::sqrt(3.0f / static_cast<float>(patchValues))),
            {E, 3, temporalPatchSize, patchSize, patchSize});
  if (tower.format == WeightFormat::bfloat16)
    out["visual.patch_embed.proj.weight"] =
        arrays::astype(out["visual.patch_embed.proj.weight"], arrays::Dtype::BFloat16);
  for (std::int64_t i = 0; i < towerDepth; ++i) {
    const std::string p = "visual.blocks." + std::to_string(i) + ".";
    norm(p + "norm1", E);
    norm(p + "norm2", E);
    linear(p + "attn.qkv", 3 * E, E);
    linear(p + "attn.proj", E, E);
    // Qwen2.5-VL blocks use a gated MLP of three matrices, Qwen2-VL blocks a plain one of two;
    // both widen 32 to 64 and back.
    if (qwen25) {
      linear(p + "mlp.gate_proj", mlp, E);
      linear(p + "mlp.up_proj", mlp, E);
      linear(p + "mlp.down_proj", E, mlp);
    } else {
      linear(p + "mlp.fc1", mlp, E);
      linear(p + "mlp.fc2", E, mlp);
    }
  }
  // Sized for one patch, as it applies before four patches are joined for the first merger matrix.
  norm("visual.merger.ln_q", E);
  // The names skip index 1, the activation between the two matrices, which has no weights.
  linear("visual.merger.mlp.0", merged, merged);
  linear("visual.merger.mlp.2", o.hiddenSize, merged);
  return out;
}

// Extends a configuration that already holds the general text keys. Qwen2-VL and Qwen2.5-VL keep
// those at the top level; Qwen3-VL moves them into a nested object.
void addQwenVLFamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  const bool qwen25 = o.family == Family::qwen25VL;
  // Set ahead of the Qwen3-VL return below, so that family gets its ids too.
  json["vision_start_token_id"] = qwenVLTokenId("<|vision_start|>");
  json["vision_end_token_id"] = qwenVLTokenId("<|vision_end|>");
  json["image_token_id"] = qwenVLTokenId("<|image_pad|>");
  json["video_token_id"] = qwenVLTokenId("<|video_pad|>");
  if (o.family == Family::qwen3VL) return addQwen3VLKeys(o, json);
  // The rotary half-width split among time, rows and columns.
  const std::int64_t half = o.resolvedHeadDimensions() / 2;
  const std::int64_t rows = half / 4;
  // Time takes whatever the two equal quarters leave, so the sections add up to half: a head of 32
  // gives half = 16, rows = 4 and sections 8, 4, 4.
  json["rope_scaling"] = {{"type", "mrope"}, {"mrope_section", {half - 2 * rows, rows, rows}}};
  json["vision_start_token_id"] = qwenVLTokenId("<|vision_start|>");
  json["vision_end_token_id"] = qwenVLTokenId("<|vision_end|>");
  json["vision_token_id"] = qwenVLTokenId("<|image_pad|>");
  json["image_token_id"] = qwenVLTokenId("<|image_pad|>");
  json["video_token_id"] = qwenVLTokenId("<|video_pad|>");
  if (qwen25) {
    json["sliding_window"] = 32768;
    json["use_sliding_window"] = false;
    json["max_window_layers"] = o.layers;
    // Here "hidden_size" is the tower's width and "out_hidden_size" the text model's. The
    // full-attention list names the last block, index 1 of the two.
    json["vision_config"] = {{"depth", towerDepth},
                             {"hidden_size", towerWidth},
                             {"intermediate_size", 2 * towerWidth},
                             {"out_hidden_size", o.hiddenSize},
                             {"num_heads", towerHeads},
                             {"patch_size", patchSize},
                             {"spatial_patch_size", patchSize},
                             {"spatial_merge_size", mergeSize},
                             {"temporal_patch_size", temporalPatchSize},
                             {"window_size", 112},
                             {"fullatt_block_indexes", {towerDepth - 1}},
                             {"tokens_per_second", 2},
                             {"hidden_act", "silu"}};
  } else {
    // The same key means something else in this family: "embed_dim" is the tower's width and
    // "hidden_size" the text model's. The ratio 2.0 must match the MLP width of 64 over 32 used
    // for the weights.
    json["vision_config"] = {{"depth", towerDepth},
                             {"embed_dim", towerWidth},
                             {"hidden_size", o.hiddenSize},
                             {"num_heads", towerHeads},
                             {"mlp_ratio", 2.0},
                             {"patch_size", patchSize},
                             {"spatial_patch_size", patchSize},
                             {"spatial_merge_size", mergeSize},
                             {"temporal_patch_size", temporalPatchSize}};
  }
}

// Starts from the values Qwen2-VL and Qwen2.5-VL share, then overrides or adds per family.
std::string qwenVLPreprocessorJSON(const TinyModelOptions& o) {
  nlohmann::ordered_json json = {{"image_mean", {0.48145466, 0.4578275, 0.40821073}},
                                 {"image_std", {0.26862954, 0.26130258, 0.27577711}},
                                 {"min_pixels", 3136},
                                 {"max_pixels", 12845056},
                                 {"merge_size", mergeSize},
                                 {"patch_size", patchSize},
                                 {"temporal_patch_size", temporalPatchSize}};
  if (o.family == Family::qwen3VL) {
    json["image_mean"] = {0.5, 0.5, 0.5};
    json["image_std"] = {0.5, 0.5, 0.5};
    // Must replace the 14 set above, or pictures would be cut into patches that do not fit the
    // Qwen3-VL patch convolution.
    json["patch_size"] = qwen3PatchSize;
    json["image_processor_type"] = "Qwen2VLImageProcessorFast";
    json["processor_class"] = "Qwen3VLProcessor";
  } else if (o.family == Family::qwen25VL) {
    json["image_processor_type"] = "Qwen2VLImageProcessor";
    json["processor_class"] = "Qwen2_5_VLProcessor";
  } else {
    json["image_processor_type"] = "Qwen2VLImageProcessor";
    json["processor_class"] = "Qwen2VLProcessor";
  }
  return json.dump(1);
}

// Appends the vision tokens to the base tokenizer's added tokens, with the ids the configurations
// use. They are marked special and not normalised, so each is matched as written and becomes one
// id.
std::string qwenVLTokenizerJSON() {
  auto json = jsontext::parseOrdered(TinyTokenizer::tokenizerJSON());
  for (const char* token : visionTokens)
    json["added_tokens"].push_back({{"id", qwenVLTokenId(token)},
                                    {"content", token},
                                    {"single_word", false},
                                    {"lstrip", false},
                                    {"rstrip", false},
                                    {"normalized", false},
                                    {"special", true}});
  return json.dump(1);
}

// Keeps the base tokenizer configuration and replaces only its chat template. Parts are written in
// order with nothing between them, so a picture followed by the text "Hi" gives one vision block
// and then "Hi"; a part of another type writes nothing. Each block holds a single pad token,
// whatever the picture's size. The doubled backslashes leave \n in the template text for the
// template engine to turn into a line break.
std::string qwenVLTokenizerConfigJSON() {
  // Content is a text or a list of parts; every picture part and every
  // video part becomes one vision block, as the published templates write.
  const std::string chatTemplate =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
      "{%- if message['content'] is string %}{{- message['content'] | trim }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '<|vision_start|><|image_pad|><|vision_end|>' }}"
      "{%- elif part['type'] == 'video' %}{{- '<|vision_start|><|video_pad|><|vision_end|>' }}"
      "{%- elif part['type'] == 'text' %}{{- part['text'] | trim }}{%- endif %}"
      "{%- endfor %}{%- endif %}"
      "{{- '<|eot_id|>' }}"
      "{%- endfor %}"
      "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";
  auto json = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  json["chat_template"] = chatTemplate;
  return json.dump(1);
}

}  // namespace tinymodel::detail
