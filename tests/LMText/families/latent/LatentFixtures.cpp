/*
 * Builds tiny model folders from a set of options. The options become a config.json text, that
 * text builds a model, and the model's parameter names and shapes say which tensors to draw; the
 * values are then renamed, split or quantised into a checkpoint's layout. A tensor's values depend
 * on the seed, its name and its shape, so a change to one tensor leaves the others as they were.
 * The configuration is generated again at writing, so weights passed in by a caller must come from
 * matching options.
 */
#include "LatentFixtures.hpp"

#include "FamilyTestSupport.hpp"

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace LMTextTesting {

namespace {

using nlohmann::ordered_json;

ordered_json latentBaseConfig(const std::string& type) {
  if (type == "deepseek_v2")
    return ordered_json::parse(R"({"model_type": "deepseek_v2", "vocab_size": 320, "hidden_size": 64,
      "intermediate_size": 64, "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 2,
      "num_key_value_heads": 2, "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 1.5,
      "kv_lora_rank": 32, "qk_rope_head_dim": 16, "v_head_dim": 32, "qk_nope_head_dim": 32,
      "topk_method": "group_limited_greedy", "n_group": 4, "topk_group": 2, "num_experts_per_tok": 2,
      "moe_layer_freq": 1, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-6,
      "rope_theta": 10000.0, "attention_bias": false})");
  if (type == "deepseek_v3")
    return ordered_json::parse(R"({"model_type": "deepseek_v3", "vocab_size": 320, "hidden_size": 64,
      "intermediate_size": 64, "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 2,
      "num_key_value_heads": 2, "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 2.5,
      "kv_lora_rank": 32, "q_lora_rank": 32, "qk_rope_head_dim": 16, "v_head_dim": 32, "qk_nope_head_dim": 32,
      "norm_topk_prob": true, "n_group": 4, "topk_group": 2, "num_experts_per_tok": 2, "moe_layer_freq": 1,
      "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
      "attention_bias": true})");
  if (type == "glm4_moe_lite")
    return ordered_json::parse(R"({"model_type": "glm4_moe_lite", "vocab_size": 320, "hidden_size": 64,
      "intermediate_size": 64, "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 2,
      "num_key_value_heads": 2, "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 1.8,
      "kv_lora_rank": 32, "qk_rope_head_dim": 16, "qk_nope_head_dim": 32, "v_head_dim": 32,
      "topk_method": "noaux_tc", "scoring_func": "sigmoid", "norm_topk_prob": true, "n_group": 4, "topk_group": 2,
      "num_experts_per_tok": 2, "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-5,
      "rope_theta": 10000.0, "attention_bias": true, "partial_rotary_factor": 1.0, "tie_word_embeddings": false,
      "num_nextn_predict_layers": 1})");
  throw std::invalid_argument("no tiny folder for " + type);
}

bool latentEndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The generator is seeded from the low 32 bits of the seed and a hash of the name, so a draw does
// not depend on the order in which tensors are visited. The hash and the distribution are left to
// the standard library, so the values may differ between toolchains.
std::vector<float> latentDraw(const LatentFolderOptions& o, const std::string& name, std::size_t count, float center,
                              float spread) {
  std::seed_seq seq{static_cast<std::uint32_t>(o.seed), static_cast<std::uint32_t>(std::hash<std::string>{}(name))};
  std::mt19937 gen(seq);
  std::uniform_real_distribution<float> dist(center - spread, center + spread);
  std::vector<float> out(count);
  for (float& v : out) v = dist(gen);
  return out;
}

}  // namespace

// The patch follows the JSON merge rules: nested objects merge, arrays are replaced whole. The
// quantization entry is set afterwards, so under affine4 a patch cannot change it; its 32 and 4
// must match the arguments of arrays::quantize in latentWeights.
std::string latentConfigJSON(const LatentFolderOptions& o) {
  ordered_json config = latentBaseConfig(o.modelType);
  if (!o.configPatch.empty()) config.merge_patch(ordered_json::parse(o.configPatch));
  if (o.format == LatentFormat::affine4) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  return config.dump(1);
}

std::map<std::string, arrays::Array> latentWeights(const LatentFolderOptions& o) {
  const std::string text = latentConfigJSON(o);
  const auto config = nlohmann::json::parse(text);
  const auto model = createModel(o.modelType, LMCommon::PlainValue::parse(text));
  const auto& module = dynamic_cast<const arrays::nn::Module&>(*model);
  std::map<std::string, arrays::Array> out;

  auto isRouter = [](const std::string& name) { return latentEndsWith(name, ".gate.weight"); };
  auto store = [&](std::map<std::string, arrays::Array>& into, const std::string& name, const arrays::Array& values,
                   bool quantizable) {
    const std::string stem = name.substr(0, name.rfind('.'));
    if (quantizable && o.format == LatentFormat::affine4) {
      auto [packed, scales, biases] = arrays::quantize(values, 32, 4);
      into[stem + ".weight"] = packed;
      into[stem + ".scales"] = scales;
      into[stem + ".biases"] = biases;
      return;
    }
    into[name] = values;
  };

  std::map<std::string, arrays::Shape> shapes;
  for (const auto& [name, placeholder] : module.flattenedParameters()) shapes[name] = placeholder.shape();
  // The absorbed maps come from the joint projection the checkpoints store.
  for (auto it = shapes.begin(); it != shapes.end();) {
    if (!latentEndsWith(it->first, ".embed_q.weight")) {
      ++it;
      continue;
    }
    // The prefix is copied before its key is erased, and unembed_out is removed while the iterator
    // still stands on embed_q, so the iterator cannot be left on a removed entry.
    const std::string attention = it->first.substr(0, it->first.size() - std::string(".embed_q.weight").size());
    const std::int64_t N = config["num_attention_heads"], P = config["qk_nope_head_dim"], Dv = config["v_head_dim"];
    const std::int64_t C = config["kv_lora_rank"];
    shapes.erase(attention + ".unembed_out.weight");
    it = shapes.erase(it);
    // Per head there are P key rows and Dv value rows: 2 heads with 32 of each give 128 rows by 32
    // columns. The loop may meet this new entry later, but it lacks the suffix and is passed over.
    shapes[attention + ".kv_b_proj.weight"] = {N * (P + Dv), C};
  }

  for (const auto& [name, shape] : shapes) {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    const std::int64_t in = shape.back();
    // A uniform draw within ±s has variance s²/3, so this spread gives a weight variance of 1/in,
    // which keeps a product with unit-variance input near unit variance; for in = 64 it is about
    // 0.217. The tests below adjust it in order, later ones winning.
    float center = 0.0f, spread = std::sqrt(3.0f / static_cast<float>(in));
    if (name.find("norm") != std::string::npos) center = 1.0f, spread = 0.2f;
    if (latentEndsWith(name, ".bias")) spread = 0.3f;
    // This name ends in _bias and not .bias, so the line above misses it.
    if (latentEndsWith(name, "e_score_correction_bias")) spread = 0.2f;
    if (name.find("embed_tokens") != std::string::npos) spread = 1.0f;
    if (isRouter(name)) spread *= 3.0f;
    const arrays::Array values(latentDraw(o, name, count, center, spread), shape);
    // One-dimensional weights such as the norms stay in float; the embedding table has two
    // dimensions and is quantised.
    const bool quantizable = latentEndsWith(name, ".weight") && shape.size() >= 2 && !isRouter(name);
    const std::string marker = ".switch_mlp.";
    const auto at = name.find(marker);
    if (at == std::string::npos) {
      store(out, name, values, quantizable);
      continue;
    }
    // Experts are quantised one by one, as the published checkpoints are,
    // then stacked unless the folder keeps one tensor per expert.
    const std::string head = name.substr(0, at + 1), rest = name.substr(at + marker.size());
    // For model.layers.1.mlp.switch_mlp.up_proj.weight, head is "model.layers.1.mlp." and rest is
    // "up_proj.weight", so expert 3 on its own is named
    // model.layers.1.mlp.experts.3.up_proj.weight.
    std::map<std::string, std::vector<arrays::Array>> stacked;
    for (std::int64_t e = 0; e < shape[0]; ++e) {
      const arrays::Array slice = arrays::contiguous(arrays::squeeze(arrays::sliceAxis(values, 0, e, e + 1), 0));
      if (o.perExpert) {
        store(out, head + "experts." + std::to_string(e) + "." + rest, slice, quantizable);
        continue;
      }
      // A throwaway map collects the one or three entries that store makes. Each key gathers its
      // parts in expert order, so index e of the stacked tensor is expert e.
      std::map<std::string, arrays::Array> one;
      store(one, name, slice, quantizable);
      for (auto& [key, part] : one) stacked[key].push_back(part);
    }
    for (auto& [key, parts] : stacked) out[key] = arrays::stack(parts, 0);
  }
  return out;
}

// Existing files of these names are overwritten. Each temporary stream closes at the end of its
// statement, so the text is flushed before the function returns.
void writeLatentFolder(const std::filesystem::path& folder, const LatentFolderOptions& options,
                       const std::map<std::string, arrays::Array>& weights) {
  std::filesystem::create_directories(folder);
  arrays::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
  std::ofstream(folder / "config.json", std::ios::trunc) << latentConfigJSON(options);
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << tinymodel::TinyTokenizer::tokenizerJSON();
  std::ofstream(folder / "tokenizer_config.json", std::ios::trunc) << tinymodel::TinyTokenizer::tokenizerConfigJSON();
}

// The weights are drawn before the other overload runs, so an unknown model type throws before the
// folder is created.
void writeLatentFolder(const std::filesystem::path& folder, const LatentFolderOptions& options) {
  writeLatentFolder(folder, options, latentWeights(options));
}

}  // namespace LMTextTesting
