// Checkpoint layout and config.json of the tiny Qwen3-Next folders: every
// second layer (by default) gated full attention with a quarter of each head
// rotated, the others gated delta-net layers with the combined, per-key-head
// interleaved input projections "in_proj_qkvz" and "in_proj_ba" and a
// four-tap convolution; every feed-forward an expert block with a gated
// shared expert, except layer 2 (listed in "mlp_only_layers"), which is a
// dense MLP. By default the checkpoint is laid out as published (one tensor
// per expert, convolution weights [C, 1, K], the listed norm weights stored
// minus 1); convertedCheckpoint writes the converted form of the same
// values (stacked switch-layer experts, [C, K, 1], norms as used).
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace tinymodel::detail {

using arrays::Array;

namespace {

constexpr std::int64_t nextConvKernel = 4;

std::int64_t qwen3NextExpertWidth(const TinyModelOptions& o) { return o.intermediateSize / 2; }

bool qwen3NextDenseLayer(const TinyModelOptions& o, std::int64_t layer) { return o.experts < 1 || layer == 2; }

}  // namespace

std::map<std::string, Array> qwen3NextWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, head = o.resolvedHeadDimensions();
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  const std::int64_t keyDim = o.linearKeyHeads * o.linearKeyHeadDim;
  const std::int64_t valueDim = o.linearValueHeads * o.linearValueHeadDim;
  const std::int64_t convDim = 2 * keyDim + valueDim;
  std::map<std::string, Array> out;
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float widen = 1.0f,
                    bool quantizable = true) {
    storeValues(out, o, name,
                drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f,
                           widen * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, quantizable);
  };
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };
  // The norms a converted checkpoint holds as w and a published one as w - 1
  // (w as the folder's format stores it).
  auto shiftedNorm = [&](const std::string& name, std::int64_t size) {
    std::vector<float> values = drawValues(o, name + ".weight", static_cast<std::size_t>(size), 1.0f, 0.2f);
    if (!o.convertedCheckpoint)
      for (float& v : values) v = arrays::astype(plain({v}, {1}), arrays::Dtype::Float32).toVector<float>()[0] - 1.0f;
    storeValues(out, o, name, values, size, 0, false);
  };

  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    shiftedNorm(p + "input_layernorm", H);
    shiftedNorm(p + "post_attention_layernorm", H);
    if ((i + 1) % o.fullAttentionInterval == 0) {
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
          drawValues(o, a + "conv1d.weight", static_cast<std::size_t>(convDim * nextConvKernel), 0.0f,
                     std::sqrt(3.0f / static_cast<float>(nextConvKernel)));
      out[a + "conv1d.weight"] = plain(taps, o.convertedCheckpoint ? arrays::Shape{convDim, nextConvKernel, 1}
                                                                   : arrays::Shape{convDim, 1, nextConvKernel});
      linear(a + "in_proj_qkvz", 2 * keyDim + 2 * valueDim, H);
      linear(a + "in_proj_ba", 2 * o.linearValueHeads, H);
      out[a + "dt_bias"] = plain(drawValues(o, a + "dt_bias", o.linearValueHeads, 0.5f, 0.5f), {o.linearValueHeads});
      out[a + "A_log"] = plain(drawValues(o, a + "A_log", o.linearValueHeads, 0.0f, 1.0f), {o.linearValueHeads});
      storeValues(out, o, a + "norm",
                  drawValues(o, a + "norm.weight", static_cast<std::size_t>(o.linearValueHeadDim), 1.0f, 0.2f),
                  o.linearValueHeadDim, 0, false);
      linear(a + "out_proj", H, valueDim);
    }
    const std::string m = p + "mlp.";
    if (qwen3NextDenseLayer(o, i)) {
      linear(m + "gate_proj", o.intermediateSize, H);
      linear(m + "up_proj", o.intermediateSize, H);
      linear(m + "down_proj", H, o.intermediateSize);
      continue;
    }
    const std::int64_t E = o.experts, I = qwen3NextExpertWidth(o);
    linear(m + "gate", E, H, 2.0f, false);
    linear(m + "shared_expert.gate_proj", I, H);
    linear(m + "shared_expert.up_proj", I, H);
    linear(m + "shared_expert.down_proj", H, I);
    linear(m + "shared_expert_gate", 1, H, 1.0f, false);
    auto draw = [&](std::int64_t e, const char* name, std::int64_t rows, std::int64_t in) {
      return drawValues(o, m + "experts." + std::to_string(e) + "." + name, static_cast<std::size_t>(rows * in), 0.0f,
                        std::sqrt(3.0f / static_cast<float>(in)));
    };
    if (o.convertedCheckpoint) {
      storeSwitchExperts(out, o, m, E, H, I, draw);
      continue;
    }
    for (std::int64_t e = 0; e < E; ++e) {
      const std::string x = m + "experts." + std::to_string(e) + ".";
      storeValues(out, o, x + "gate_proj", draw(e, "gate_proj", I, H), I, H, true);
      storeValues(out, o, x + "up_proj", draw(e, "up_proj", I, H), I, H, true);
      storeValues(out, o, x + "down_proj", draw(e, "down_proj", H, I), H, I, true);
    }
  }
  shiftedNorm("model.norm", H);
  if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
  // A prediction-head tensor the model drops.
  out["mtp.fc.weight"] = plain(drawValues(o, "mtp.fc", static_cast<std::size_t>(2 * H * H), 0.0f, 0.1f), {H, 2 * H});
  return out;
}

void addQwen3NextKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  json["head_dim"] = o.resolvedHeadDimensions();
  json["linear_num_key_heads"] = o.linearKeyHeads;
  json["linear_num_value_heads"] = o.linearValueHeads;
  json["linear_key_head_dim"] = o.linearKeyHeadDim;
  json["linear_value_head_dim"] = o.linearValueHeadDim;
  json["linear_conv_kernel_dim"] = nextConvKernel;
  json["full_attention_interval"] = o.fullAttentionInterval;
  json["partial_rotary_factor"] = 0.25;
  json["num_experts"] = o.experts;
  json["num_experts_per_tok"] = o.expertsPerToken;
  json["decoder_sparse_step"] = 1;
  json["moe_intermediate_size"] = qwen3NextExpertWidth(o);
  json["shared_expert_intermediate_size"] = qwen3NextExpertWidth(o);
  json["mlp_only_layers"] = nlohmann::ordered_json::array({2});
}

}  // namespace tinymodel::detail
