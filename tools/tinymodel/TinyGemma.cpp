// Checkpoint layouts and config.json keys of the tiny Gemma, Gemma 2 and
// Gemma 3 folders. Every family writes "head_dim" (32 unless set), its norm
// weights are offsets from one drawn around zero, and its quirks are on:
// Gemma and Gemma 2 name the tanh GELU as their checkpoints do; Gemma 2 caps
// attention scores at 3 and logits at 8, scales queries by
// "query_pre_attn_scalar" 48 and has a "sliding_window" of 4 on its even
// layers;
// Gemma 3 has a pattern of three (two local layers of window 4, then a
// global one), a local rotary base of 100, linear rotary scaling (factor 2)
// on its global layers, query/key norms, a query scalar of 48, and its own
// head only when the embedding is not tied (a tied folder stores none).
// Gemma 3n folders store the text model's names under "language_model."
// with three AltUp streams (active stream 0, coefficients clipped at 0.5,
// corrected output scaled), a Laurel rank of 16, per-layer inputs of width 16
// from a per-layer vocabulary of 256 (so higher ids read row 0), sliding
// (window 4, base 100) and full layers alternating, per-layer feed-forward
// widths, activation sparsity 0.95 on layer 1, the last four layers (two of
// each kind, with eight layers) sharing earlier caches, and logits capped at
// 8.
#include <tinymodel/TinyTensors.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tinymodel::detail {

using arrays::Array;

bool isGemmaFamily(Family family) {
  return family == Family::gemma || family == Family::gemma2 || family == Family::gemma3 || family == Family::gemma3n ||
         family == Family::gemma4;
}

std::string gemmaArchitecture(Family family) {
  switch (family) {
    case Family::gemma: return "GemmaForCausalLM";
    case Family::gemma2: return "Gemma2ForCausalLM";
    case Family::gemma3: return "Gemma3ForCausalLM";
    case Family::gemma3n: return "Gemma3nForConditionalGeneration";
    case Family::gemma4: return "Gemma4ForCausalLM";
    default: return "";
  }
}

std::int64_t gemmaHeadDimensions(const TinyModelOptions& o) { return o.headDimensions > 0 ? o.headDimensions : 32; }

namespace {

// Gemma 3n layer types: sliding and full layers alternate, starting with a
// sliding one.
bool gemma3nSliding(std::int64_t layer) { return layer % 2 == 0; }

std::int64_t gemma3nIntermediate(const TinyModelOptions& o, std::int64_t layer) {
  return layer % 2 == 0 ? o.intermediateSize : o.intermediateSize / 2;
}

std::map<std::string, Array> gemma3nWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, head = gemmaHeadDimensions(o), n = gemma3nStreams;
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  const std::int64_t perLayer = gemma3nPerLayerWidth, N = o.layers;
  std::map<std::string, Array> out;
  // Matrices too narrow for the group size stay unquantised.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    storeValues(
        out, o, name,
        drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))), rows,
        in, in % o.groupSize() == 0);
  };
  auto vector = [&](const std::string& name, std::int64_t size, float center, float spread, const char* suffix) {
    storeValues(out, o, name, drawValues(o, name + suffix, static_cast<std::size_t>(size), center, spread), size, 0,
                false, suffix);
  };
  auto norm = [&](const std::string& name, std::int64_t size) { vector(name, size, 1.0f, 0.2f, ".weight"); };
  auto coefficients = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    storeValues(out, o, name, drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, 1.0f), rows, in, false);
  };
  const std::string m = "language_model.";
  storeValues(out, o, m + "embed_tokens",
              drawValues(o, m + "embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  storeValues(out, o, m + "embed_tokens_per_layer",
              drawValues(o, m + "embed_tokens_per_layer",
                         static_cast<std::size_t>(gemma3nPerLayerVocabulary * N * perLayer), 0.0f, 1.0f),
              gemma3nPerLayerVocabulary, N * perLayer, (N * perLayer) % o.groupSize() == 0);
  linear(m + "per_layer_model_projection", N * perLayer, H);
  norm(m + "per_layer_projection_norm", perLayer);
  for (std::int64_t k = 0; k + 1 < n; ++k) {
    linear(m + "altup_projections." + std::to_string(k), H, H);
    linear(m + "altup_unembed_projections." + std::to_string(k), H, H);
  }
  norm(m + "norm", H);
  for (std::int64_t i = 0; i < N; ++i) {
    const std::string p = m + "layers." + std::to_string(i) + ".";
    const std::int64_t I = gemma3nIntermediate(o, i);
    linear(p + "self_attn.q_proj", q, H);
    linear(p + "self_attn.k_proj", kv, H);
    linear(p + "self_attn.v_proj", kv, H);
    linear(p + "self_attn.o_proj", H, q);
    norm(p + "self_attn.q_norm", head);
    norm(p + "self_attn.k_norm", head);
    linear(p + "mlp.gate_proj", I, H);
    linear(p + "mlp.up_proj", I, H);
    linear(p + "mlp.down_proj", H, I);
    for (const char* name : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                             "post_feedforward_layernorm", "post_per_layer_input_norm"})
      norm(p + name, H);
    vector(p + "altup.correct_output_scale", H, 1.0f, 0.3f, "");
    coefficients(p + "altup.correction_coefs", n, n);
    coefficients(p + "altup.prediction_coefs", n * n, n);
    linear(p + "altup.modality_router", n, H);
    norm(p + "altup.router_norm", H);
    linear(p + "laurel.linear_left", gemma3nLaurelRank, H);
    linear(p + "laurel.linear_right", H, gemma3nLaurelRank);
    norm(p + "laurel.post_laurel_norm", H);
    linear(p + "per_layer_input_gate", perLayer, H);
    linear(p + "per_layer_projection", H, perLayer);
  }
  return out;
}

}  // namespace

std::map<std::string, Array> gemmaFamilyWeights(const TinyModelOptions& o) {
  if (o.family == Family::gemma3n) return gemma3nWeights(o);
  if (o.family == Family::gemma4) return gemma4Weights(o);
  const Family f = o.family;
  const std::int64_t H = o.hiddenSize, I = o.intermediateSize, head = gemmaHeadDimensions(o);
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  std::map<std::string, Array> out;
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    storeValues(
        out, o, name,
        drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))), rows,
        in, true);
  };
  auto norm = [&](const std::string& name, std::int64_t size) {
    storeValues(out, o, name, drawValues(o, name, static_cast<std::size_t>(size), 0.0f, 0.3f), size, 0, false);
  };
  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    linear(p + "self_attn.q_proj", q, H);
    linear(p + "self_attn.k_proj", kv, H);
    linear(p + "self_attn.v_proj", kv, H);
    linear(p + "self_attn.o_proj", H, q);
    if (f == Family::gemma3) {
      norm(p + "self_attn.q_norm", head);
      norm(p + "self_attn.k_norm", head);
    }
    linear(p + "mlp.gate_proj", I, H);
    linear(p + "mlp.up_proj", I, H);
    linear(p + "mlp.down_proj", H, I);
    norm(p + "input_layernorm", H);
    norm(p + "post_attention_layernorm", H);
    if (f != Family::gemma) {
      norm(p + "pre_feedforward_layernorm", H);
      norm(p + "post_feedforward_layernorm", H);
    }
  }
  norm("model.norm", H);
  if (f == Family::gemma3 && !o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
  return out;
}

void addGemmaFamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  json["head_dim"] = gemmaHeadDimensions(o);
  if (o.family == Family::gemma4) return addGemma4Keys(o, json);
  switch (o.family) {
    case Family::gemma:
      // As the published checkpoints name it: the tanh form, which the older
      // key calls plain "gelu".
      json["hidden_act"] = "gelu";
      json["hidden_activation"] = "gelu_pytorch_tanh";
      break;
    case Family::gemma2:
      json["hidden_act"] = "gelu_pytorch_tanh";
      json["hidden_activation"] = "gelu_pytorch_tanh";
      json["attn_logit_softcapping"] = 3.0;
      json["final_logit_softcapping"] = 8.0;
      json["query_pre_attn_scalar"] = 48.0;
      json["sliding_window"] = 4;
      break;
    case Family::gemma3:
      json["sliding_window"] = 4;
      json["sliding_window_pattern"] = 3;
      json["rope_local_base_freq"] = 100.0;
      json["query_pre_attn_scalar"] = 48.0;
      json["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
      break;
    case Family::gemma3n: {
      // Sliding and full layers alternate; the last four layers (two of
      // each kind) share the caches of layers 2 and 3 when there are eight.
      std::vector<std::string> types;
      std::vector<std::int64_t> intermediate;
      std::vector<double> sparsity;
      for (std::int64_t i = 0; i < o.layers; ++i) {
        types.push_back(gemma3nSliding(i) ? "sliding_attention" : "full_attention");
        intermediate.push_back(gemma3nIntermediate(o, i));
        sparsity.push_back(i == 1 ? 0.95 : 0.0);
      }
      json.erase("tie_word_embeddings");
      json["intermediate_size"] = intermediate;
      json["layer_types"] = types;
      json["activation_sparsity_pattern"] = sparsity;
      json["num_kv_shared_layers"] = std::min<std::int64_t>(4, o.layers / 2);
      json["vocab_size_per_layer_input"] = gemma3nPerLayerVocabulary;
      json["hidden_size_per_layer_input"] = gemma3nPerLayerWidth;
      json["sliding_window"] = 4;
      json["rope_local_base_freq"] = 100.0;
      json["final_logit_softcapping"] = 8.0;
      json["altup_num_inputs"] = gemma3nStreams;
      json["altup_coef_clip"] = 0.5;
      json["altup_correct_scale"] = true;
      json["altup_active_idx"] = 0;
      json["laurel_rank"] = gemma3nLaurelRank;
      json["query_pre_attn_scalar"] = 256.0;
      break;
    }
    default: break;
  }
}

}  // namespace tinymodel::detail
