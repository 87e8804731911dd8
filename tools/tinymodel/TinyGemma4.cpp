// Checkpoint layout and config.json keys of the tiny Gemma 4 text folders:
// a pattern of four (three sliding layers of window 4 with head size 32 and
// rotary base 100, then a full layer with head size 64 rotating a quarter of
// each head at base 10000), the last three layers (with eight) reading the
// keys and values of earlier layers (`gemma4KvSharedLayers`), per-layer inputs of width 16, norms and
// layer scalars drawn around one, and logits capped at 8. Options add full
// layers that use their keys as values with fewer key/value heads of their
// own, the expert block (stored stacked and fused as published), and the
// vision-language layout: "model_type" "gemma4" with the text settings
// under "text_config", the text weights under "model.language_model." and
// vision weights beside them.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Layout.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tinymodel::detail {

using arrays::Array;

namespace {

constexpr std::int64_t gemma4Pattern = 4;
constexpr std::int64_t gemma4GlobalHeadDim = 64;
constexpr std::int64_t gemma4PerLayerWidth = 16;

// Layers count from zero, so 3, 7 and 11 are full and the three before each of them slide.
bool gemma4Full(std::int64_t layer) { return layer % gemma4Pattern == gemma4Pattern - 1; }
// Capped at the layer count, so the first sharing layer, N minus this, never falls below zero.
std::int64_t gemma4Shared(const TinyModelOptions& o) { return std::min(o.gemma4KvSharedLayers, o.layers); }
// Half the usual key/value heads but at least one: 4 gives 2, and 1 gives 1 instead of 0.
std::int64_t gemma4GlobalKvHeads(const TinyModelOptions& o) { return std::max<std::int64_t>(1, o.kvHeads / 2); }
std::int64_t gemma4ExpertWidth(const TinyModelOptions& o) { return o.intermediateSize / 2; }

}  // namespace

// Builds every tensor under its checkpoint name. Values are drawn by tensor name, so renaming a
// tensor here may change its numbers as well as its key.
std::map<std::string, Array> gemma4Weights(const TinyModelOptions& o) {
  // Here s is the first layer that reads keys and values from an earlier one: 8 layers with 3
  // sharing give s = 5.
  const std::int64_t H = o.hiddenSize, N = o.layers, P = gemma4PerLayerWidth, s = N - gemma4Shared(o);
  std::map<std::string, Array> out;
  if (o.gemma4VisionLanguageLayout) {
    TinyModelOptions text = o;
    // Clearing the flag makes the inner call build the plain layout and ends the recursion after
    // one step.
    text.gemma4VisionLanguageLayout = false;
    // "model.norm.weight" becomes "model.language_model.norm.weight", the 6 being the length of
    // "model.". Names without that prefix, such as those of "lm_head", stay as they are.
    for (auto& [name, array] : gemma4Weights(text))
      out.emplace(name.rfind("model.", 0) == 0 ? "model.language_model." + name.substr(6) : name, array);
    out.emplace("model.vision_tower.patch_embedder.input_proj.weight", arrays::zeros({8, 8}));
    out.emplace("model.embed_vision.embedding_projection.weight", arrays::zeros({8, 8}));
    return out;
  }
  // Stores a matrix of rows by inputs, with a spread that shrinks as the inputs grow: 48 inputs
  // give 0.25. It may be quantised only when a row splits into whole groups, so with groups of 64
  // a 16-wide input stays unquantised.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    storeValues(
        out, o, name,
        drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))), rows,
        in, in % o.groupSize() == 0);
  };
  // Stores an unquantised vector. The suffix is part of the name the values are drawn under,
  // unlike in `linear`, which draws by the bare name.
  auto around = [&](const std::string& name, std::int64_t size, float center, float spread, const char* suffix) {
    storeValues(out, o, name, drawValues(o, name + suffix, static_cast<std::size_t>(size), center, spread), size, 0,
                false, suffix);
  };
  auto norm = [&](const std::string& name, std::int64_t size) { around(name, size, 1.0f, 0.2f, ".weight"); };
  // [experts, rows, in], never quantised.
  auto stacked = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    std::vector<Array> experts;
    for (std::int64_t e = 0; e < o.experts; ++e) {
      // A scratch map, so that the single experts' tensors never reach the result; the empty
      // suffix makes `key` the exact name to read back.
      std::map<std::string, Array> one;
      const std::string key = name + "." + std::to_string(e);
      storeValues(
          one, o, key,
          drawValues(o, key, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))), rows,
          in, false, "");
      experts.push_back(one.at(key));
    }
    // The stacked tensor takes the bare name, with no ".weight" after it.
    out[name] = arrays::stack(experts, 0);
  };

  // Always offered for quantisation, without the group check that `linear` makes, so a quantised
  // format needs a hidden size made of whole groups.
  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  // One row per token holds the inputs of all layers side by side. With 8 layers that is 8 * 16 =
  // 128 values, two groups of 64; with 6 layers it is 96, which does not divide and stays
  // unquantised.
  storeValues(
      out, o, "model.embed_tokens_per_layer",
      drawValues(o, "model.embed_tokens_per_layer", static_cast<std::size_t>(o.vocabularySize * N * P), 0.0f, 1.0f),
      o.vocabularySize, N * P, (N * P) % o.groupSize() == 0);
  // Gives each layer its 16 values from the hidden state in one product, matching the row layout
  // of the table above.
  linear("model.per_layer_model_projection", N * P, H);
  norm("model.per_layer_projection_norm", P);
  norm("model.norm", H);
  // With tied embeddings the token table also serves as the output matrix, so no separate one is
  // stored.
  if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
  for (std::int64_t i = 0; i < N; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // With 8 layers and 3 sharing, layers 5, 6 and 7 share, and layers 3 and 4 before them supply
    // one full and one sliding source. When s is 0 there is no earlier layer to read from, so none
    // shares and each layer keeps its own keys.
    const bool full = gemma4Full(i), shared = s > 0 && i >= s;
    const std::int64_t d = full ? gemma4GlobalHeadDim : gemmaHeadDimensions(o);
    // Concerns full layers only: they drop the value projection and use the reduced head count,
    // while sliding layers keep theirs.
    const bool keysAsValues = full && o.gemma4KeysAsValues;
    const std::int64_t kvHeads = keysAsValues ? gemma4GlobalKvHeads(o) : o.kvHeads;
    // A sharing layer gets a feed-forward block twice as wide: 128 becomes 256.
    const std::int64_t width = shared ? 2 * o.intermediateSize : o.intermediateSize;
    linear(p + "self_attn.q_proj", o.attentionHeads * d, H);
    linear(p + "self_attn.o_proj", H, o.attentionHeads * d);
    norm(p + "self_attn.q_norm", d);
    // A sharing layer still has its own queries, query norm and output projection; only the key
    // and value tensors are left out.
    if (!shared) {
      linear(p + "self_attn.k_proj", kvHeads * d, H);
      norm(p + "self_attn.k_norm", d);
      if (!keysAsValues) linear(p + "self_attn.v_proj", kvHeads * d, H);
    }
    linear(p + "mlp.gate_proj", width, H);
    linear(p + "mlp.up_proj", width, H);
    linear(p + "mlp.down_proj", H, width);
    for (const char* name : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                             "post_feedforward_layernorm", "post_per_layer_input_norm"})
      norm(p + name, H);
    linear(p + "per_layer_input_gate", P, H);
    linear(p + "per_layer_projection", H, P);
    // A vector of one element whose name carries no suffix.
    around(p + "layer_scalar", 1, 1.0f, 0.3f, "");
    // The expert block comes in addition to the dense feed-forward tensors above, in every layer,
    // with three more norms.
    if (o.gemma4Experts) {
      const std::int64_t M = gemma4ExpertWidth(o);
      linear(p + "router.proj", o.experts, H);
      around(p + "router.scale", H, 1.0f, 0.3f, "");
      around(p + "router.per_expert_scale", o.experts, 1.0f, 0.3f, "");
      // Gate and up projections are fused along the rows, hence twice M. An intermediate size of
      // 128 gives M = 64, so each expert has 128 rows here and 64 inputs in `down_proj`.
      stacked(p + "experts.gate_up_proj", 2 * M, H);
      stacked(p + "experts.down_proj", H, M);
      for (const char* name :
           {"pre_feedforward_layernorm_2", "post_feedforward_layernorm_1", "post_feedforward_layernorm_2"})
        norm(p + name, H);
    }
  }
  return out;
}

// Edits a configuration that already holds the shared text keys. The vision-language step has to
// stay last, because it moves everything written so far under "text_config".
void addGemma4Keys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  // The two attention kinds have different rotary bases, given under "rope_parameters" below, so a
  // single base must not remain.
  json.erase("rope_theta");
  json["rms_norm_eps"] = 1e-6;
  json["global_head_dim"] = gemma4GlobalHeadDim;
  json["sliding_window"] = 4;
  json["sliding_window_pattern"] = gemma4Pattern;
  json["num_kv_shared_layers"] = gemma4Shared(o);
  json["hidden_size_per_layer_input"] = gemma4PerLayerWidth;
  json["vocab_size_per_layer_input"] = o.vocabularySize;
  json["final_logit_softcapping"] = 8.0;
  // A quarter of a 64-wide head means that 16 of its dimensions rotate in full layers.
  json["rope_parameters"] = {
      {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 100}}},
      {"full_attention", {{"rope_type", "proportional"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.25}}}};
  if (o.gemma4KeysAsValues) {
    json["attention_k_eq_v"] = true;
    // Comes from the same helper that sizes the key projections, so count and shapes cannot drift
    // apart.
    json["num_global_key_value_heads"] = gemma4GlobalKvHeads(o);
  }
  if (o.gemma4Experts) {
    json["enable_moe_block"] = true;
    json["num_experts"] = o.experts;
    json["top_k_experts"] = o.expertsPerToken;
    json["moe_intermediate_size"] = gemma4ExpertWidth(o);
  }
  if (o.gemma4VisionLanguageLayout) {
    // The copy must be taken before `json` is overwritten just below.
    nlohmann::ordered_json text = json;
    text["model_type"] = "gemma4_text";
    json = {{"architectures", {"Gemma4ForConditionalGeneration"}},
            {"model_type", "gemma4"},
            {"vocab_size", o.vocabularySize},
            {"text_config", text},
            {"vision_config", {{"model_type", "gemma4_vision"}}}};
    // These keys are repeated at the top for readers that look there. The check matters because
    // indexing a missing key would insert a null.
    for (const char* key : {"bos_token_id", "eos_token_id", "torch_dtype"})
      if (text.contains(key)) json[key] = text[key];
  }
}

}  // namespace tinymodel::detail
