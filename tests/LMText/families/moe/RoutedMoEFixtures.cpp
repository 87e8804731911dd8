/*
 * Builds small checkpoints of five routed model types whose numbers follow from the options alone.
 * routedConfigJSON patches a built-in configuration, routedWeights builds a model from that same
 * JSON and draws values for the parameters it reports, and writeRoutedFolder saves both beside the
 * tokenizer. Since names and shapes come from the model itself, a patch that adds layers brings
 * their tensors with it. The format and perExpert options act after the draw, so they decide how
 * values are stored, not how they are drawn.
 */
#include "RoutedMoEFixtures.hpp"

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

// Each case keeps its family's own key names, so code that reads these configurations must look
// up, for example, num_local_experts in one and num_experts in another. An unlisted type throws,
// which also stops routedWeights before it reaches createModel or namingOf.
ordered_json baseConfig(const std::string& type) {
  if (type == "minimax")
    return ordered_json::parse(R"({"model_type": "minimax", "hidden_size": 64, "intermediate_size": 32,
      "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 4096,
      "num_experts_per_tok": 2, "num_local_experts": 8, "shared_intermediate_size": 0, "num_hidden_layers": 2,
      "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "rotary_dim": 8, "vocab_size": 320,
      "tie_word_embeddings": false, "scoring_func": "sigmoid", "head_dim": 32, "use_qk_norm": true})");
  // Eight experts in four groups leave two per group. Two groups stay in play, so the two experts
  // are chosen among four candidates. Layer 0 is dense and layers 1 and 2 are routed.
  if (type == "glm4_moe")
    return ordered_json::parse(R"({"model_type": "glm4_moe", "vocab_size": 320, "hidden_size": 64,
      "intermediate_size": 64, "max_position_embeddings": 4096, "moe_intermediate_size": 32,
      "norm_topk_prob": true, "num_attention_heads": 2, "n_group": 4, "head_dim": 32, "topk_group": 2,
      "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 2.5, "num_experts_per_tok": 2,
      "first_k_dense_replace": 1, "num_hidden_layers": 3, "num_key_value_heads": 1, "rms_norm_eps": 1e-5,
      "rope_theta": 10000.0, "use_qk_norm": true, "tie_word_embeddings": false, "attention_bias": true,
      "partial_rotary_factor": 0.5})");
  // Layers 1 and 2 slide and use the swa_ sizes, two heads of 64, while layers 0 and 3 use four
  // heads of 32. Both lists need one entry per hidden layer, so a patch of num_hidden_layers has
  // to resize them too.
  if (type == "mimo_v2_flash")
    return ordered_json::parse(R"({"model_type": "mimo_v2_flash", "num_experts_per_tok": 2,
      "hybrid_layer_pattern": [0, 1, 1, 0], "moe_layer_freq": [0, 1, 1, 1],
      "add_swa_attention_sink_bias": true, "add_full_attention_sink_bias": false, "sliding_window_size": 4,
      "vocab_size": 320, "hidden_size": 64, "intermediate_size": 64, "moe_intermediate_size": 32,
      "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 2, "n_shared_experts": 1,
      "n_routed_experts": 8, "routed_scaling_factor": 1.5, "topk_method": "noaux_tc", "scoring_func": "sigmoid",
      "norm_topk_prob": true, "n_group": 2, "topk_group": 1, "max_position_embeddings": 4096,
      "layernorm_epsilon": 1e-5, "rope_theta": 10000.0, "swa_rope_theta": 50000.0,
      "swa_num_attention_heads": 2, "swa_num_key_value_heads": 1, "head_dim": 32, "v_head_dim": 32,
      "swa_head_dim": 64, "swa_v_head_dim": 32, "partial_rotary_factor": 0.5})");
  // No head_dim is given here; it follows as hidden_size / num_attention_heads = 64 / 2 = 32.
  if (type == "bailing_moe")
    return ordered_json::parse(R"({"model_type": "bailing_moe", "hidden_size": 64, "intermediate_size": 64,
      "max_position_embeddings": 4096, "moe_intermediate_size": 32, "num_experts": 8, "num_shared_experts": 1,
      "norm_topk_prob": true, "num_attention_heads": 2, "num_experts_per_tok": 2, "num_hidden_layers": 3,
      "num_key_value_heads": 1, "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "vocab_size": 320,
      "first_k_dense_replace": 1, "use_bias": true, "use_qkv_bias": true, "use_qk_norm": true,
      "tie_word_embeddings": true, "partial_rotary_factor": 0.5, "moe_router_enable_expert_bias": true,
      "routed_scaling_factor": 2.0, "score_function": "sigmoid", "n_group": 2, "topk_group": 1,
      "moe_shared_expert_intermediate_size": 32})");
  // With one dense layer, layer 0 is sliding and dense, while layers 1 to 3 are routed and cover
  // both attention types. A patch of the layer count must resize layer_types as well.
  if (type == "afmoe")
    return ordered_json::parse(R"({"model_type": "afmoe", "vocab_size": 320, "hidden_size": 64,
      "intermediate_size": 64, "moe_intermediate_size": 32, "num_hidden_layers": 4, "num_attention_heads": 2,
      "num_key_value_heads": 1, "head_dim": 32, "max_position_embeddings": 4096, "rms_norm_eps": 1e-5,
      "rope_theta": 10000.0, "tie_word_embeddings": false, "num_experts": 8, "num_experts_per_tok": 2,
      "num_shared_experts": 1, "num_dense_layers": 1, "route_norm": true, "route_scale": 2.826,
      "score_func": "sigmoid", "n_group": 2, "topk_group": 1,
      "layer_types": ["sliding_attention", "full_attention", "sliding_attention", "full_attention"],
      "sliding_window": 4, "mup_enabled": true})");
  throw std::invalid_argument("no tiny folder for " + type);
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stacked experts' key below a layer's feed-forward, and the published
// per-expert projection names.
struct ExpertNaming {
  std::string stacked;
  std::map<std::string, std::string> perExpert;  // stacked name -> published name
};

// The result must agree with the parameter names the model reports: a wrong stacked key would make
// routedWeights treat expert tensors as ordinary ones, with no error. A projection missing from
// perExpert makes the later at() throw.
ExpertNaming namingOf(const std::string& type) {
  if (type == "minimax") return {"switch_mlp", {{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}}};
  const std::map<std::string, std::string> same = {
      {"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}};
  if (type == "afmoe") return {"experts", same};
  return {"switch_mlp", same};
}

// Draws the values of one parameter from its own stream.
std::vector<float> draw(const RoutedFolderOptions& o, const std::string& name, std::size_t count, float center,
                        float spread) {
  // Seeding by name as well as by seed keeps a tensor's numbers independent of listing order and
  // of which other tensors exist. Both values are cut to 32 bits, so seeds that differ only in
  // higher bits draw the same numbers. std::hash is left to the standard library, so another
  // library may give other values.
  std::seed_seq seq{static_cast<std::uint32_t>(o.seed), static_cast<std::uint32_t>(std::hash<std::string>{}(name))};
  std::mt19937 gen(seq);
  std::uniform_real_distribution<float> dist(center - spread, center + spread);
  std::vector<float> out(count);
  for (float& v : out) v = dist(gen);
  return out;
}

}  // namespace

std::string routedConfigJSON(const RoutedFolderOptions& o) {
  ordered_json config = baseConfig(o.modelType);
  // A merge patch joins nested objects but replaces arrays whole, so a patched list must be given
  // in full.
  if (!o.configPatch.empty()) config.merge_patch(ordered_json::parse(o.configPatch));
  // Set after the patch, so it overrides any quantization member given there. The group size and
  // bits must equal the arguments of arrays::quantize in routedWeights.
  if (o.format == RoutedFormat::affine4) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  return config.dump(1);
}

std::map<std::string, arrays::Array> routedWeights(const RoutedFolderOptions& o) {
  const std::string config = routedConfigJSON(o);
  const auto model = createModel(o.modelType, LMCommon::PlainValue::parse(config));
  // Casting to a reference throws std::bad_cast if the model is not a Module. The reference points
  // into model, which must outlive the loop below.
  const auto& module = dynamic_cast<const arrays::nn::Module&>(*model);
  const ExpertNaming naming = namingOf(o.modelType);
  std::map<std::string, arrays::Array> out;

  auto isRouter = [](const std::string& name) {
    return endsWith(name, ".gate.weight") || endsWith(name, ".gate.gate_proj.weight");
  };
  // Stores a matrix [rows, in] (or a vector) in the folder's form.
  auto store = [&](const std::string& name, const arrays::Array& values, bool quantizable) {
    const std::string stem = name.substr(0, name.rfind('.'));
    if (quantizable && o.format == RoutedFormat::affine4) {
      // One matrix becomes three tensors under the same stem: x.weight turns into x.weight,
      // x.scales and x.biases. The last dimension must divide into groups of 32.
      auto [packed, scales, biases] = arrays::quantize(values, 32, 4);
      out[stem + ".weight"] = packed;
      out[stem + ".scales"] = scales;
      out[stem + ".biases"] = biases;
      return;
    }
    out[name] = o.format == RoutedFormat::bfloat16 ? arrays::astype(values, arrays::Dtype::BFloat16) : values;
  };

  for (const auto& [name, placeholder] : module.flattenedParameters()) {
    const arrays::Shape shape = placeholder.shape();
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    const std::int64_t in = shape.back();
    // A uniform draw over [-s, s] has variance s²/3, so s = sqrt(3 / in) gives 1 / in and a
    // product with unit-variance input keeps roughly unit variance. For in = 64, s is about 0.217.
    // The lines below override this by name, and later matches win.
    float center = 0.0f, spread = std::sqrt(3.0f / static_cast<float>(in));
    if (name.find("norm") != std::string::npos) center = 1.0f, spread = 0.2f;
    if (endsWith(name, ".bias")) spread = 0.3f;
    if (endsWith(name, "expert_bias") || endsWith(name, "e_score_correction_bias")) spread = 0.2f;
    if (endsWith(name, "attention_sink_bias")) spread = 1.0f;
    if (name.find("embeddings") != std::string::npos || name.find("embed_tokens") != std::string::npos) spread = 1.0f;
    // Must follow the overrides, as it multiplies the spread: 0.217 becomes about 0.65 for 64
    // inputs. Wider router logits set the experts' scores further apart.
    if (isRouter(name)) spread *= 3.0f;
    const arrays::Array values(draw(o, name, count, center, spread), shape);
    if (endsWith(name, "expert_bias") || endsWith(name, "e_score_correction_bias")) {
      out[name] = values;  // float32 in every form, as published
      continue;
    }
    const bool quantizable = endsWith(name, ".weight") && shape.size() >= 2 && !isRouter(name);
    // Stacked experts: "<layer>.<ffn>.<stacked>.<projection>.<kind>".
    const std::string marker = "." + naming.stacked + ".";
    const auto at = name.find(marker);
    // A stacked weight is [experts, rows, in] and a stacked bias [experts, rows]. The marker's
    // leading dot keeps shared_experts from matching ".experts.".
    const bool expertTensor = at != std::string::npos && shape.size() == (endsWith(name, ".bias") ? 2u : 3u);
    if (!expertTensor) {
      store(name, values, quantizable);
      continue;
    }
    // For "model.layers.1.mlp.switch_mlp.up_proj.weight", head is "model.layers.1.mlp.",
    // projection is "up_proj" and kind is ".weight". Expert 3 alone would then be
    // "model.layers.1.mlp.experts.3.up_proj.weight".
    const std::string head = name.substr(0, at + 1);
    const std::string rest = name.substr(at + marker.size());  // "<projection>.<kind>"
    const std::string projection = rest.substr(0, rest.find('.')), kind = rest.substr(rest.find('.'));
    std::map<std::string, std::vector<arrays::Array>> parts;
    for (std::int64_t e = 0; e < shape[0]; ++e) {
      const arrays::Array slice = arrays::contiguous(arrays::squeeze(arrays::sliceAxis(values, 0, e, e + 1), 0));
      const std::string expertName =
          o.perExpert ? head + "experts." + std::to_string(e) + "." + naming.perExpert.at(projection) + kind : "";
      if (o.perExpert) {
        store(expertName, slice, quantizable);
        continue;
      }
      // store writes into out, so out is swapped for an empty map during the call and then swapped
      // back, which leaves in one just this expert's tensors. Quantising a slice yields three
      // keys, and each gathers its own list in parts. Experts are thus quantised one at a time in
      // both layouts, so the stacked tensors hold the same numbers as the separate ones.
      std::map<std::string, arrays::Array> one;
      std::swap(one, out);
      store(name, slice, quantizable);
      std::swap(one, out);
      for (auto& [key, part] : one) parts[key].push_back(part);
    }
    // Lists were filled in expert order, so stacking on axis 0 puts expert e back at index e. With
    // perExpert set, parts is empty and nothing happens here.
    for (auto& [key, list] : parts) out[key] = arrays::stack(list, 0);
  }
  return out;
}

// The configuration is rebuilt from options, not from the tensors, so pass the options the weights
// were drawn with. Existing files of these names are replaced.
void writeRoutedFolder(const std::filesystem::path& folder, const RoutedFolderOptions& options,
                       const std::map<std::string, arrays::Array>& weights) {
  std::filesystem::create_directories(folder);
  arrays::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
  std::ofstream(folder / "config.json", std::ios::trunc) << routedConfigJSON(options);
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << tinymodel::TinyTokenizer::tokenizerJSON();
  std::ofstream(folder / "tokenizer_config.json", std::ios::trunc) << tinymodel::TinyTokenizer::tokenizerConfigJSON();
}

void writeRoutedFolder(const std::filesystem::path& folder, const RoutedFolderOptions& options) {
  writeRoutedFolder(folder, options, routedWeights(options));
}

}  // namespace LMTextTesting
