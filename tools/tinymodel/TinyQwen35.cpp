// Checkpoint layouts and config.json of the tiny Qwen3.5 folders: by default
// every second layer is gated full attention (a quarter of each head
// rotated), the others gated delta-net layers (2 key heads of 32, 4 value
// heads of 16, a four-tap convolution). "qwen3_5" and "qwen3_5_moe" folders are laid out as
// the published vision-language checkpoints: the text settings under
// "text_config", the text weights below "model.language_model.", a
// stand-in vision tower (or, with qwen35VisionTower, the Qwen3-VL folders'
// whole tower) and a multi-token-prediction tensor beside them; a
// "qwen3_5_text" model type gives the text-only layout. By default the
// checkpoint is unconverted as published (convolution weights [C, 1, K],
// the listed norm weights stored minus 1); convertedCheckpoint writes the
// converted form of the same values. Mixture-of-experts folders store their
// experts fused ("experts.gate_up_proj" [E, 2I, H], "experts.down_proj"),
// or, when quantised or stackedExperts, as switch-layer tensors holding the
// same values, next to a gated shared expert.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace tinymodel::detail {

using arrays::Array;

namespace {

constexpr std::int64_t convKernel = 4;

bool nestedLayout(const TinyModelOptions& o) { return qwen35ModelType(o) != "qwen3_5_text"; }

std::int64_t qwen35ExpertWidth(const TinyModelOptions& o) { return o.intermediateSize / 2; }

// Values are drawn under the text-only layout's names, so both layouts of
// one seed hold the same model.
std::string drawName(const std::string& name) {
  static const std::string nested = "model.language_model.";
  return name.rfind(nested, 0) == 0 ? "model." + name.substr(nested.size()) : name;
}

// The value a float of the folder's format holds.
float stored(const TinyModelOptions& o, float value) {
  if (o.format == WeightFormat::float32) return value;
  return arrays::astype(arrays::astype(Array(std::vector<float>{value}, {1}), arrays::Dtype::BFloat16),
                        arrays::Dtype::Float32)
      .toVector<float>()[0];
}

}  // namespace

bool isQwen35Family(Family family) { return family == Family::qwen35 || family == Family::qwen35Moe; }

std::string qwen35ModelType(const TinyModelOptions& o) {
  return o.modelType.empty() ? familyName(o.family) : o.modelType;
}

std::map<std::string, Array> qwen35FamilyWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, head = o.resolvedHeadDimensions();
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  const std::int64_t keyHeads = o.linearKeyHeads, valueHeads = o.linearValueHeads, valueHeadDim = o.linearValueHeadDim;
  const std::int64_t keyDim = keyHeads * o.linearKeyHeadDim, valueDim = valueHeads * valueHeadDim;
  const std::int64_t interval = o.fullAttentionInterval;
  const std::int64_t convDim = 2 * keyDim + valueDim;
  const bool moe = o.family == Family::qwen35Moe;
  const std::string base = nestedLayout(o) ? "model.language_model." : "model.";
  std::map<std::string, Array> out;
  auto linearInto = [&](std::map<std::string, Array>& into, const std::string& name, std::int64_t rows, std::int64_t in,
                        float widen = 1.0f, bool quantizable = true) {
    storeValues(into, o, name,
                drawValues(o, drawName(name), static_cast<std::size_t>(rows * in), 0.0f,
                           widen * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, quantizable);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float widen = 1.0f,
                    bool quantizable = true) { linearInto(out, name, rows, in, widen, quantizable); };
  auto vector = [&](const std::string& name, std::int64_t size, float center, float spread) {
    storeValues(out, o, name, drawValues(o, drawName(name + ".weight"), static_cast<std::size_t>(size), center, spread),
                size, 0, false);
  };
  // The norms a converted checkpoint holds as w and a published one as w - 1.
  auto shiftedNorm = [&](const std::string& name, std::int64_t size) {
    std::vector<float> values = drawValues(o, drawName(name + ".weight"), static_cast<std::size_t>(size), 1.0f, 0.2f);
    if (!o.convertedCheckpoint)
      for (float& v : values) v = stored(o, v) - 1.0f;
    storeValues(out, o, name, values, size, 0, false);
  };
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };

  storeValues(out, o, base + "embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = base + "layers." + std::to_string(i) + ".";
    shiftedNorm(p + "input_layernorm", H);
    shiftedNorm(p + "post_attention_layernorm", H);
    if ((i + 1) % interval == 0) {
      const std::string a = p + "self_attn.";
      linear(a + "q_proj", 2 * q, H);
      linear(a + "k_proj", kv, H);
      linear(a + "v_proj", kv, H);
      linear(a + "o_proj", H, q);
      shiftedNorm(a + "q_norm", head);
      shiftedNorm(a + "k_norm", head);
    } else {
      const std::string a = p + "linear_attn.";
      const std::vector<float> taps =
          drawValues(o, drawName(a + "conv1d.weight"), static_cast<std::size_t>(convDim * convKernel), 0.0f,
                     std::sqrt(3.0f / static_cast<float>(convKernel)));
      out[a + "conv1d.weight"] = plain(
          taps, o.convertedCheckpoint ? arrays::Shape{convDim, convKernel, 1} : arrays::Shape{convDim, 1, convKernel});
      linear(a + "in_proj_qkv", convDim, H);
      linear(a + "in_proj_z", valueDim, H);
      linear(a + "in_proj_b", valueHeads, H);
      linear(a + "in_proj_a", valueHeads, H);
      out[a + "dt_bias"] = plain(drawValues(o, drawName(a + "dt_bias"), valueHeads, 0.5f, 0.5f), {valueHeads});
      out[a + "A_log"] = plain(drawValues(o, drawName(a + "A_log"), valueHeads, 0.0f, 1.0f), {valueHeads});
      vector(a + "norm", valueHeadDim, 1.0f, 0.2f);
      linear(a + "out_proj", H, valueDim);
    }
    const std::string m = p + "mlp.";
    if (!moe) {
      linear(m + "gate_proj", o.intermediateSize, H);
      linear(m + "up_proj", o.intermediateSize, H);
      linear(m + "down_proj", H, o.intermediateSize);
      continue;
    }
    const std::int64_t E = o.experts, I = qwen35ExpertWidth(o);
    linear(m + "gate", E, H, 2.0f, false);
    linear(m + "shared_expert.gate_proj", I, H);
    linear(m + "shared_expert.up_proj", I, H);
    linear(m + "shared_expert.down_proj", H, I);
    linear(m + "shared_expert_gate", 1, H, 1.0f, false);
    // Each expert's three matrices, drawn under their own names.
    auto draw = [&](std::int64_t e, const char* name, std::int64_t rows, std::int64_t in) {
      return drawValues(o, drawName(m + "experts." + std::to_string(e) + "." + name),
                        static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in)));
    };
    const bool fused = !o.stackedExperts && (o.format == WeightFormat::float32 || o.format == WeightFormat::bfloat16);
    if (fused) {
      std::vector<float> gateUp, down;
      for (std::int64_t e = 0; e < E; ++e) {
        for (const char* name : {"gate_proj", "up_proj"}) {
          const std::vector<float> values = draw(e, name, I, H);
          gateUp.insert(gateUp.end(), values.begin(), values.end());
        }
        const std::vector<float> values = draw(e, "down_proj", H, I);
        down.insert(down.end(), values.begin(), values.end());
      }
      out[m + "experts.gate_up_proj"] = plain(gateUp, {E, 2 * I, H});
      out[m + "experts.down_proj"] = plain(down, {E, H, I});
      continue;
    }
    storeSwitchExperts(out, o, m, E, H, I, draw);
  }
  shiftedNorm(base + "norm", H);
  if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
  // Tensors the text model leaves alone: a vision tower and the
  // multi-token-prediction head.
  if (nestedLayout(o) && o.qwen35VisionTower) {
    addQwen3VLTower(o, out);
  } else if (nestedLayout(o)) {
    out["model.visual.blocks.0.norm1.weight"] = plain(drawValues(o, "visual", 8, 1.0f, 0.1f), {8});
    out["vision_tower.patch_embed.proj.weight"] = plain(drawValues(o, "tower", 16, 0.0f, 0.1f), {4, 4});
  }
  out["mtp.norm.weight"] = plain(drawValues(o, "mtp.norm", static_cast<std::size_t>(H), 1.0f, 0.1f), {H});
  out["mtp.fc.weight"] = plain(drawValues(o, "mtp.fc", static_cast<std::size_t>(2 * H * H), 0.0f, 0.1f), {H, 2 * H});
  if (o.qwen35PredictionHead) {
    // The rest of a one-layer prediction head: its input norms, one
    // full-attention layer with a dense MLP, and its own embedding when asked.
    shiftedNorm("mtp.pre_fc_norm_embedding", H);
    shiftedNorm("mtp.pre_fc_norm_hidden", H);
    const std::string p = "mtp.layers.0.";
    shiftedNorm(p + "input_layernorm", H);
    shiftedNorm(p + "post_attention_layernorm", H);
    linear(p + "self_attn.q_proj", 2 * q, H, 1.0f, false);
    linear(p + "self_attn.k_proj", kv, H, 1.0f, false);
    linear(p + "self_attn.v_proj", kv, H, 1.0f, false);
    linear(p + "self_attn.o_proj", H, q, 1.0f, false);
    shiftedNorm(p + "self_attn.q_norm", head);
    shiftedNorm(p + "self_attn.k_norm", head);
    if (!moe) {
      linear(p + "mlp.gate_proj", o.intermediateSize, H, 1.0f, false);
      linear(p + "mlp.up_proj", o.intermediateSize, H, 1.0f, false);
      linear(p + "mlp.down_proj", H, o.intermediateSize, 1.0f, false);
    } else {
      // Experts one by one, as published checkpoints store the head.
      const std::int64_t E = o.experts, I = qwen35ExpertWidth(o);
      linear(p + "mlp.gate", E, H, 2.0f, false);
      linear(p + "mlp.shared_expert.gate_proj", I, H, 1.0f, false);
      linear(p + "mlp.shared_expert.up_proj", I, H, 1.0f, false);
      linear(p + "mlp.shared_expert.down_proj", H, I, 1.0f, false);
      linear(p + "mlp.shared_expert_gate", 1, H, 1.0f, false);
      for (std::int64_t e = 0; e < E; ++e) {
        const std::string x = p + "mlp.experts." + std::to_string(e) + ".";
        linear(x + "gate_proj", I, H, 1.0f, false);
        linear(x + "up_proj", I, H, 1.0f, false);
        linear(x + "down_proj", H, I, 1.0f, false);
      }
    }
    if (o.qwen35DedicatedPredictionEmbedding) linear("mtp.embed_tokens", o.vocabularySize, H, 1.0f, false);
  }
  return out;
}

std::string qwen35Architecture(Family family) {
  return family == Family::qwen35Moe ? "Qwen3_5MoeForConditionalGeneration" : "Qwen3_5ForConditionalGeneration";
}

void addQwen35FamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  const std::vector<std::string> moved = {
      "hidden_size",         "num_hidden_layers",   "intermediate_size", "num_attention_heads",
      "num_key_value_heads", "rms_norm_eps",        "vocab_size",        "max_position_embeddings",
      "rope_theta",          "tie_word_embeddings", "head_dim"};
  nlohmann::ordered_json text = nlohmann::ordered_json::object();
  text["model_type"] = "qwen3_5_text";
  for (const auto& key : moved)
    if (json.contains(key)) text[key] = json[key];
  text.erase("rope_theta");
  text["head_dim"] = o.resolvedHeadDimensions();
  text["linear_num_key_heads"] = o.linearKeyHeads;
  text["linear_num_value_heads"] = o.linearValueHeads;
  text["linear_key_head_dim"] = o.linearKeyHeadDim;
  text["linear_value_head_dim"] = o.linearValueHeadDim;
  text["linear_conv_kernel_dim"] = convKernel;
  text["full_attention_interval"] = o.fullAttentionInterval;
  text["rope_parameters"] = {{"rope_type", "default"},
                             {"rope_theta", o.ropeTheta},
                             {"partial_rotary_factor", 0.25},
                             {"mrope_section", {11, 11, 10}},
                             {"mrope_interleaved", true}};
  text["mtp_num_hidden_layers"] = 1;
  if (o.qwen35DedicatedPredictionEmbedding) text["mtp_use_dedicated_embeddings"] = true;
  if (o.family == Family::qwen35Moe) {
    text["num_experts"] = o.experts;
    text["num_experts_per_tok"] = o.expertsPerToken;
    text["moe_intermediate_size"] = qwen35ExpertWidth(o);
    text["shared_expert_intermediate_size"] = qwen35ExpertWidth(o);
    text["norm_topk_prob"] = true;
  }
  json["model_type"] = qwen35ModelType(o);
  if (!nestedLayout(o)) {
    for (const auto& [key, value] : text.items())
      if (key != "model_type") json[key] = value;
    json.erase("rope_theta");
    return;
  }
  for (const auto& key : moved) json.erase(key);
  json["tie_word_embeddings"] = o.tieWordEmbeddings;
  json["text_config"] = text;
  if (o.qwen35VisionTower) {
    json["vision_config"] = qwen3VLVisionConfig(o);
    addQwenVLTokenIds(json);
  } else {
    json["vision_config"] = {{"depth", 1}, {"hidden_size", 8}, {"model_type", "qwen3_5"}};
  }
}

}  // namespace tinymodel::detail
