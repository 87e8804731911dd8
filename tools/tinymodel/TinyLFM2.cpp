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

#include <arrays/Arrays.hpp>

#include <cmath>

namespace tinymodel::detail {

using arrays::Array;

namespace {

constexpr std::int64_t lfm2Kernel = 3;
constexpr std::int64_t lfm2ExpertWidth = 64;
bool lfm2AttentionLayer(std::int64_t i) { return i % 2 == 1; }

}  // namespace

bool isLFM2Family(Family family) { return family == Family::lfm2 || family == Family::lfm2Moe; }

std::int64_t lfm2FeedForwardWidth(const TinyModelOptions& o) {
  const std::int64_t ff = (2 * (o.intermediateSize * 3 / 2)) / 3;
  return 64 * ((ff + 63) / 64);
}

std::map<std::string, Array> lfm2FamilyWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, head = o.resolvedHeadDimensions();
  const bool moe = o.family == Family::lfm2Moe;
  const bool quantised = o.format != WeightFormat::float32 && o.format != WeightFormat::bfloat16;
  std::map<std::string, Array> out;
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float spread = 1.0f) {
    storeValues(out, o, name,
                drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f,
                           spread * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, true);
  };
  auto vector = [&](const std::string& name, std::int64_t size, float center, float spread) {
    out[name] = plain(drawValues(o, name, static_cast<std::size_t>(size), center, spread), {size});
  };
  auto norm = [&](const std::string& name, std::int64_t size) { vector(name + ".weight", size, 1.0f, 0.2f); };

  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    norm(p + "operator_norm", H);
    norm(p + "ffn_norm", H);
    if (lfm2AttentionLayer(i)) {
      const std::string a = p + "self_attn.";
      linear(a + "q_proj", o.attentionHeads * head, H);
      linear(a + "k_proj", o.kvHeads * head, H);
      linear(a + "v_proj", o.kvHeads * head, H);
      linear(a + "out_proj", H, o.attentionHeads * head);
      norm(a + "q_layernorm", head);
      norm(a + "k_layernorm", head);
    } else {
      const std::string c = p + "conv.";
      out[c + "conv.weight"] = plain(drawValues(o, c + "conv.weight", static_cast<std::size_t>(H * lfm2Kernel), 0.0f,
                                                std::sqrt(3.0f / static_cast<float>(lfm2Kernel))),
                                     {H, 1, lfm2Kernel});
      linear(c + "in_proj", 3 * H, H);
      linear(c + "out_proj", H, H);
      if (!moe) {
        vector(c + "conv.bias", H, 0.0f, 0.2f);
        vector(c + "in_proj.bias", 3 * H, 0.0f, 0.2f);
        vector(c + "out_proj.bias", H, 0.0f, 0.2f);
      }
    }
    const std::string ff = p + "feed_forward.";
    if (!moe) {
      const std::int64_t F = lfm2FeedForwardWidth(o);
      linear(ff + "w1", F, H);
      linear(ff + "w3", F, H);
      linear(ff + "w2", H, F);
      continue;
    }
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
    vector(ff + "expert_bias", o.experts, 0.0f, 0.5f);
    const std::int64_t W = lfm2ExpertWidth;
    const struct {
      const char* published;
      const char* stacked;
      std::int64_t rows, in;
    } projections[] = {{"w1", "gate_proj", W, H}, {"w3", "up_proj", W, H}, {"w2", "down_proj", H, W}};
    for (const auto& t : projections) {
      std::vector<std::map<std::string, Array>> parts(static_cast<std::size_t>(o.experts));
      for (std::int64_t e = 0; e < o.experts; ++e) {
        const std::string name = ff + "experts." + std::to_string(e) + "." + t.published;
        const std::vector<float> values = drawValues(o, name, static_cast<std::size_t>(t.rows * t.in), 0.0f,
                                                     std::sqrt(3.0f / static_cast<float>(t.in)));
        if (!quantised && !o.stackedExperts)
          storeValues(out, o, name, values, t.rows, t.in, false);
        else
          storeValues(parts[static_cast<std::size_t>(e)], o, "expert", values, t.rows, t.in, true);
      }
      if (!quantised && !o.stackedExperts) continue;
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

void addLFM2FamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  std::vector<std::string> types;
  for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(lfm2AttentionLayer(i) ? "full_attention" : "conv");
  json["layer_types"] = types;
  json["norm_eps"] = o.rmsNormEps;
  json["conv_L_cache"] = lfm2Kernel;
  json["conv_bias"] = o.family == Family::lfm2;
  json.erase("tie_word_embeddings");
  if (o.family == Family::lfm2) {
    json["block_dim"] = o.hiddenSize;
    json["block_ff_dim"] = o.intermediateSize * 3 / 2;
    json["block_multiple_of"] = 64;
    json["block_ffn_dim_multiplier"] = 1.0;
    json["block_auto_adjust_ff_dim"] = true;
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
