// Checkpoint layouts and config.json of the tiny LFM2 folders: four-layer
// stacks alternating a short convolution (three taps, its kernel as
// published [H, 1, 3]) and attention (from "layer_types"), the embedding
// tied.
//  - "lfm2": convolutions with biases; the w1/w2/w3 feed-forward of width
//    ⌊2/3 · 1.5 · intermediate⌋ rounded up to 64 (block_ff_dim with
//    auto-adjust).
//  - "lfm2_moe": convolutions without biases; layer 0 dense (gate/up/down
//    of intermediate width), the others a sigmoid-routed expert block
//    (width 64, a choosing bias, renormalised, scaled by 1.5) with its
//    experts one by one under the published w1/w2/w3 names (stacked under
//    "switch_mlp" when quantised or stackedExperts).
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tinymodel::detail {

using arrays::Array;

namespace {

// Draws the weights and writes the configuration of tiny LFM2 text models, dense or with experts,
// and wraps the dense one into a vision-language folder. The layer pattern, kernel size and expert
// width defined here feed both the tensors and the configuration keys, so the two describe the
// same model. The vision-language half forces dense float32 text options, moves the text tensors
// under a longer prefix, and adds a vision tower and a projector to the same map. Its folder
// writer then saves that map next to matching configuration, preprocessor and tokenizer files.
constexpr std::int64_t lfm2Kernel = 3;
// Used for the expert matrices and for "moe_intermediate_size", so a loader reads the width that
// was stored.
constexpr std::int64_t lfm2ExpertWidth = 64;
// Layers count from 0, so a four-layer stack runs convolution, attention, convolution, attention.
bool lfm2AttentionLayer(std::int64_t i) { return i % 2 == 1; }

}  // namespace

bool isLFM2Family(Family family) { return family == Family::lfm2 || family == Family::lfm2Moe; }

std::int64_t lfm2FeedForwardWidth(const TinyModelOptions& o) {
  // Both divisions round down, in this order, because the configuration publishes the already
  // truncated 3/2 value. An intermediate size of 100 gives 150, then 100, then 128 after rounding
  // up to 64s. A size of 65 gives 97, then 64, and stays 64; cancelling the factors would give 65
  // and then 128.
  const std::int64_t ff = (2 * (o.intermediateSize * 3 / 2)) / 3;
  return 64 * ((ff + 63) / 64);
}

// Collects every tensor of the text model in one map, with names that all begin with "model.";
// lfm2VLWeights depends on that prefix when it renames them.
std::map<std::string, Array> lfm2FamilyWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, head = o.resolvedHeadDimensions();
  const bool moe = o.family == Family::lfm2Moe;
  const bool quantised = o.format != WeightFormat::float32 && o.format != WeightFormat::bfloat16;
  std::map<std::string, Array> out;
  // Norms, biases and the convolution kernel go through here and are never quantised: they stay
  // float32 in the float32 format and become bfloat16 in all the others, the quantised ones
  // included.
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };
  // The spread shrinks with the number of inputs, so wide layers do not blow up their outputs: 64
  // inputs give sqrt(3/64), about 0.22.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float spread = 1.0f) {
    storeValues(out, o, name,
                drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f,
                           spread * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, true);
  };
  // Takes the complete tensor name, suffix included, so that it can serve norms, convolution
  // biases and the expert bias alike.
  auto vector = [&](const std::string& name, std::int64_t size, float center, float spread) {
    out[name] = plain(drawValues(o, name, static_cast<std::size_t>(size), center, spread), {size});
  };
  auto norm = [&](const std::string& name, std::int64_t size) { vector(name + ".weight", size, 1.0f, 0.2f); };

  // No output head is stored in this map, since the embedding is tied and serves as the output
  // matrix too.
  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    norm(p + "operator_norm", H);
    norm(p + "ffn_norm", H);
    if (lfm2AttentionLayer(i)) {
      const std::string a = p + "self_attn.";
      // Rows are heads times head width and need not equal the hidden size, so out_proj maps that
      // product back to H. With fewer key/value heads than query heads, k_proj and v_proj are
      // narrower.
      linear(a + "q_proj", o.attentionHeads * head, H);
      linear(a + "k_proj", o.kvHeads * head, H);
      linear(a + "v_proj", o.kvHeads * head, H);
      linear(a + "out_proj", H, o.attentionHeads * head);
      // These norms act on one head at a time, hence the head width and not H.
      norm(a + "q_layernorm", head);
      norm(a + "k_layernorm", head);
    } else {
      const std::string c = p + "conv.";
      // The shape [H, 1, 3] is one three-tap filter per channel. Each output sees 3 inputs, so the
      // spread is sqrt(3/3) = 1.
      out[c + "conv.weight"] = plain(drawValues(o, c + "conv.weight", static_cast<std::size_t>(H * lfm2Kernel), 0.0f,
                                                std::sqrt(3.0f / static_cast<float>(lfm2Kernel))),
                                     {H, 1, lfm2Kernel});
      // The input projection widens to 3H while the kernel and out_proj work on H channels, so its
      // output has to be used as three parts of width H.
      linear(c + "in_proj", 3 * H, H);
      linear(c + "out_proj", H, H);
      // This condition must agree with the "conv_bias" key, which is true for the dense family
      // alone.
      if (!moe) {
        vector(c + "conv.bias", H, 0.0f, 0.2f);
        vector(c + "in_proj.bias", 3 * H, 0.0f, 0.2f);
        vector(c + "out_proj.bias", H, 0.0f, 0.2f);
      }
    }
    const std::string ff = p + "feed_forward.";
    if (!moe) {
      // The width is computed and not taken from the options, because a loader derives it from the
      // block_* keys; w1 and w3 widen to it and w2 comes back to H.
      const std::int64_t F = lfm2FeedForwardWidth(o);
      linear(ff + "w1", F, H);
      linear(ff + "w3", F, H);
      linear(ff + "w2", H, F);
      continue;
    }
    // The first layer of the expert family is dense and uses the intermediate size as it is,
    // without the rounding to 64. "num_dense_layers" states the same 1.
    if (i == 0) {
      linear(ff + "w1", o.intermediateSize, H);
      linear(ff + "w3", o.intermediateSize, H);
      linear(ff + "w2", H, o.intermediateSize);
      continue;
    }
    // A wide router keeps each token's k-th and (k+1)-th expert apart.
    storeValues(out, o, ff + "gate",
                drawValues(o, ff + "gate", static_cast<std::size_t>(o.experts * H), 0.0f,
                           3.0f * std::sqrt(3.0f / static_cast<float>(H))),
                o.experts, H, false);
    // One value per expert, stored under a name without a ".weight" suffix.
    vector(ff + "expert_bias", o.experts, 0.0f, 0.5f);
    const std::int64_t W = lfm2ExpertWidth;
    // Pairs each published name with its stacked one. The numbers do not follow the order of use:
    // w3 is the up projection and w2 the down projection, which is why its rows and inputs are
    // swapped.
    const struct {
      const char* published;
      const char* stacked;
      std::int64_t rows, in;
    } projections[] = {{"w1", "gate_proj", W, H}, {"w3", "up_proj", W, H}, {"w2", "down_proj", H, W}};
    for (const auto& t : projections) {
      // One map per expert lets all of them store under the same short name without overwriting
      // each other, and keeps them in expert order for stacking.
      std::vector<std::map<std::string, Array>> parts(static_cast<std::size_t>(o.experts));
      for (std::int64_t e = 0; e < o.experts; ++e) {
        const std::string name = ff + "experts." + std::to_string(e) + "." + t.published;
        // The values are drawn under the published name in both layouts; only the place where they
        // are stored differs.
        const std::vector<float> values = drawValues(o, name, static_cast<std::size_t>(t.rows * t.in), 0.0f,
                                                     std::sqrt(3.0f / static_cast<float>(t.in)));
        // Single experts are written straight to the output. With 4 experts that makes 4 * 3 = 12
        // tensors in a layer, against 3 stacked weights, plus scales and biases when quantised.
        if (!quantised && !o.stackedExperts)
          storeValues(out, o, name, values, t.rows, t.in, false);
        else
          storeValues(parts[static_cast<std::size_t>(e)], o, "expert", values, t.rows, t.in, true);
      }
      if (!quantised && !o.stackedExperts) continue;
      // Unquantised parts may hold a weight alone, so a kind that no expert has is skipped instead
      // of stacking an empty list. Stacking adds a leading expert axis: 4 experts of [64, H]
      // become [4, 64, H].
      for (const char* kind : {".weight", ".scales", ".biases"}) {
        std::vector<Array> stacked;
        for (auto& part : parts)
          if (part.count(std::string("expert") + kind)) stacked.push_back(part.at(std::string("expert") + kind));
        if (!stacked.empty()) out[ff + "switch_mlp." + t.stacked + kind] = arrays::stack(stacked, 0);
      }
    }
  }
  norm("model.embedding_norm", H);
  return out;
}

std::string lfm2Architecture(Family family) {
  return family == Family::lfm2Moe ? "Lfm2MoeForCausalLM" : "Lfm2ForCausalLM";
}

// Edits a configuration object that the caller has already begun, adding the keys of this family
// and removing one.
void addLFM2FamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  std::vector<std::string> types;
  for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(lfm2AttentionLayer(i) ? "full_attention" : "conv");
  // Uses the same test as the weights, so the type listed for a layer matches the tensors stored
  // for it.
  json["layer_types"] = types;
  json["norm_eps"] = o.rmsNormEps;
  json["conv_L_cache"] = lfm2Kernel;
  json["conv_bias"] = o.family == Family::lfm2;
  // Erasing by key does nothing if the key is absent, so the caller need not have set it.
  json.erase("tie_word_embeddings");
  if (o.family == Family::lfm2) {
    json["block_dim"] = o.hiddenSize;
    // This is the width before the two-thirds step. With 128 it publishes 192, and a loader that
    // applies the automatic adjustment gets back to 128, as lfm2FeedForwardWidth does.
    json["block_ff_dim"] = o.intermediateSize * 3 / 2;
    json["block_multiple_of"] = 64;
    json["block_ffn_dim_multiplier"] = 1.0;
    json["block_auto_adjust_ff_dim"] = true;
    // The dense family ends here, so the expert keys below never reach its configuration.
    return;
  }
  json["moe_intermediate_size"] = lfm2ExpertWidth;
  json["num_experts"] = o.experts;
  json["num_experts_per_tok"] = o.expertsPerToken;
  json["norm_topk_prob"] = true;
  json["use_expert_bias"] = true;
  json["num_dense_layers"] = 1;
  json["routed_scaling_factor"] = 1.5;
}

}  // namespace tinymodel::detail

namespace tinymodel {

namespace {

// Overrides the caller's family and format, so a request for experts or quantisation has no effect
// on the vision-language folder. Weights and configuration both pass through here and therefore
// agree.
TinyModelOptions lfm2VLText(const TinyModelOptions& o) {
  TinyModelOptions text = o;
  text.family = Family::lfm2;
  text.format = WeightFormat::float32;
  return text;
}

}  // namespace

// The first id after the tokenizer's own tokens. The text options are not widened for it, so the
// caller's vocabulary size must be greater than this id for the picture token to have an embedding
// row.
std::int64_t lfm2VLImageTokenId() { return TinyTokenizer::size(); }

std::map<std::string, Array> lfm2VLWeights(const TinyModelOptions& o, const LFM2VLSizes& v) {
  const TinyModelOptions text = lfm2VLText(o);
  std::map<std::string, Array> out;
  // Cuts the six characters of "model." without checking, which holds because every text tensor is
  // named that way: "model.layers.0.ffn_norm.weight" becomes
  // "model.language_model.layers.0.ffn_norm.weight".
  for (auto& [key, value] : detail::lfm2FamilyWeights(text)) out["model.language_model." + key.substr(6)] = value;
  // Stores a matrix and, unless told otherwise, a bias with one value per row; the bias is drawn
  // under its own name and stored with the ".bias" suffix.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, bool bias = true) {
    detail::storeValues(out, text, name,
                        detail::drawValues(text, name, static_cast<std::size_t>(rows * in), 0.0f,
                                           std::sqrt(3.0f / static_cast<float>(in))),
                        rows, in, false);
    if (bias)
      detail::storeValues(out, text, name,
                          detail::drawValues(text, name + ".bias", static_cast<std::size_t>(rows), 0.0f, 0.2f), rows, 0,
                          false, ".bias");
  };
  // Unlike the text model's norms these carry a bias too: weights centre on 1 and biases on 0, so
  // the norm starts close to a plain one.
  auto layerNorm = [&](const std::string& name, std::int64_t size) {
    detail::storeValues(out, text, name,
                        detail::drawValues(text, name + ".weight", static_cast<std::size_t>(size), 1.0f, 0.2f), size, 0,
                        false);
    detail::storeValues(out, text, name,
                        detail::drawValues(text, name + ".bias", static_cast<std::size_t>(size), 0.0f, 0.1f), size, 0,
                        false, ".bias");
  };
  const std::string t = "model.vision_tower.vision_model.";
  // The position table is square: a side of 4 gives 16 rows. "num_patches" in the configuration
  // repeats this product and must change with it.
  const std::int64_t D = v.width, n = v.tableSide * v.tableSide;
  // The patch embedding is a matrix over flattened patches, not a convolution kernel: a patch of
  // 16 has 16 * 16 * 3 = 768 inputs.
  linear(t + "embeddings.patch_embedding", D, v.patch * v.patch * 3);
  detail::storeValues(
      out, text, t + "embeddings.position_embedding",
      detail::drawValues(text, t + "embeddings.position_embedding", static_cast<std::size_t>(n * D), 0.0f, 1.0f), n, D,
      false);
  for (std::int64_t i = 0; i < v.layers; ++i) {
    const std::string l = t + "encoder.layers." + std::to_string(i) + ".";
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(l + "self_attn." + p, D, D);
    linear(l + "mlp.fc1", v.intermediate, D);
    linear(l + "mlp.fc2", D, v.intermediate);
    layerNorm(l + "layer_norm1", D);
    layerNorm(l + "layer_norm2", D);
  }
  layerNorm(t + "post_layernorm", D);
  // Folding downsample x downsample patches multiplies the width: 16 channels and a factor of 2
  // give 64. The projector's norm has this width, so it applies after the folding.
  const std::int64_t folded = D * v.downsample * v.downsample;
  layerNorm("model.multi_modal_projector.layer_norm", folded);
  linear("model.multi_modal_projector.linear_1", v.projectorWidth, folded);
  // The last projection ends at the text hidden size, so picture features have the width of token
  // embeddings.
  linear("model.multi_modal_projector.linear_2", o.hiddenSize, v.projectorWidth);
  return out;
}

std::string lfm2VLConfigJSON(const TinyModelOptions& o, const LFM2VLSizes& v) {
  // Reuses the text model's own configuration as the nested block. The four keys erased next are
  // set again at the outer level, where they describe the whole model.
  nlohmann::ordered_json text = jsontext::parseOrdered(configJSON(lfm2VLText(o)));
  for (const char* key : {"architectures", "bos_token_id", "eos_token_id", "torch_dtype"}) text.erase(key);
  nlohmann::ordered_json json = {
      {"architectures", {"Lfm2VlForConditionalGeneration"}},
      {"model_type", "lfm2_vl"},
      {"text_config", text},
      {"vision_config",
       {{"model_type", "siglip2_vision_model"},
        {"hidden_size", v.width},
        {"intermediate_size", v.intermediate},
        {"num_hidden_layers", v.layers},
        {"num_attention_heads", v.heads},
        {"patch_size", v.patch},
        {"num_patches", v.tableSide * v.tableSide}}},
      {"downsample_factor", v.downsample},
      {"image_token_id", lfm2VLImageTokenId()},
      {"projector_hidden_size", v.projectorWidth},
      {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
      {"eos_token_id",
       {TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken), TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)}},
      {"torch_dtype", "float32"}};
  return json.dump(1);
}

// The preprocessor's patch size and downsampling factor come from the same sizes as the weights,
// so the picture grid it describes fits the tower and the projector.
void writeLFM2VLFolder(const std::filesystem::path& folder, const TinyModelOptions& o, const LFM2VLSizes& v) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  arrays::saveSafetensors(folder / "model.safetensors", lfm2VLWeights(o, v), {{"format", "mlx"}});
  write("config.json", lfm2VLConfigJSON(o, v));
  write("preprocessor_config.json", nlohmann::ordered_json{{"processor_class", "Lfm2VlProcessor"},
                                                           {"image_processor_type", "Lfm2VlImageProcessor"},
                                                           {"image_mean", {0.5, 0.5, 0.5}},
                                                           {"image_std", {0.5, 0.5, 0.5}},
                                                           {"tile_size", v.tile},
                                                           {"encoder_patch_size", v.patch},
                                                           {"max_tiles", v.maxTiles},
                                                           {"downsample_factor", v.downsample}}
                                        .dump(1));
  auto tokenizer = jsontext::parseOrdered(TinyTokenizer::tokenizerJSON());
  // The list of name and value pairs becomes one JSON object. Its id must equal "image_token_id",
  // since that is how the model finds the picture's place in the token sequence.
  tokenizer["added_tokens"].push_back({{"id", lfm2VLImageTokenId()},
                                       {"content", "<image>"},
                                       {"single_word", false},
                                       {"lstrip", false},
                                       {"rstrip", false},
                                       {"normalized", false},
                                       {"special", true}});
  write("tokenizer.json", tokenizer.dump(1));
  // Content is a text or a list of parts; a picture part becomes "<image>".
  auto tokenizerConfig = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  // Text is trimmed, whether given as a string or as a part, and part types other than image and
  // text are left out. A user message with a picture and " Hi " gives the user header, a blank
  // line, then "<image>Hi<|eot_id|>"; a prompted reply adds an open assistant header.
  tokenizerConfig["chat_template"] =
      "{{- bos_token }}"
      "{%- for message in messages %}"
      "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
      "{%- if message['content'] is string %}{{- message['content'] | trim }}"
      "{%- else %}{%- for part in message['content'] %}"
      "{%- if part['type'] == 'image' %}{{- '<image>' }}"
      "{%- elif part['type'] == 'text' %}{{- part['text'] | trim }}{%- endif %}"
      "{%- endfor %}{%- endif %}"
      "{{- '<|eot_id|>' }}"
      "{%- endfor %}"
      "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";
  write("tokenizer_config.json", tokenizerConfig.dump(1));
}

}  // namespace tinymodel
