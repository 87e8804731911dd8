/*
 * Computes reference logits for a latent-attention model folder, row by row. The configuration is
 * first reduced to one set of resolved figures, which the later steps read in place of the JSON.
 * The token rows then pass through the layers in order: attention takes the whole sequence because
 * a position looks back at earlier ones, while the feed-forward step works token by token. Family
 * differences are branches on the type, and the smallest routing gap is carried by reference
 * through the routed layers.
 */
#include "LatentReference.hpp"

#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;
using nlohmann::json;

struct LatentArchitecture {
  std::string type;
  std::int64_t layers = 0, hidden = 0, heads = 0, latent = 0, rope = 0, nope = 0, value = 0;
  bool lowRankQuery = false, tied = false;
  double eps = 1e-6, latentEps = 1e-6, base = 10000;
  std::vector<bool> routed;
  std::int64_t experts = 0, k = 1, groups = 1, kept = 1;
  double scale = 1;
  bool shared = false, normalize = false;
};

LatentArchitecture latentArchitectureOf(const json& c) {
  LatentArchitecture a;
  a.type = c["model_type"];
  // A key set to null counts as missing here, which value() would not allow: it throws on null for
  // a numeric type.
  auto get = [&](const char* key, std::int64_t fallback) {
    return c.contains(key) && !c[key].is_null() ? c[key].get<std::int64_t>() : fallback;
  };
  const bool v2 = a.type == "deepseek_v2";
  a.layers = get("num_hidden_layers", 30), a.hidden = get("hidden_size", 4096),
  a.heads = get("num_attention_heads", 32);
  a.latent = get("kv_lora_rank", 512), a.rope = get("qk_rope_head_dim", 64), a.nope = get("qk_nope_head_dim", 128);
  a.value = get("v_head_dim", 128);
  a.lowRankQuery = a.type == "deepseek_v3" || get("q_lora_rank", 0) >= 1;
  a.eps = c.value("rms_norm_eps", 1e-6);
  // Applies to the norms inside attention, on the low-rank query and on the latent; the layer
  // norms use eps.
  a.latentEps = a.type == "deepseek_v2" ? 1e-6 : a.type == "deepseek_v3" ? 1e-5 : a.eps;
  a.base = c.value("rope_theta", 10000.0);
  a.tied = c.value("tie_word_embeddings", false);
  const bool moe = c.contains("n_routed_experts") && !c["n_routed_experts"].is_null();
  const std::int64_t first = get("first_k_dense_replace", 0), frequency = get("moe_layer_freq", 1);
  // With 3 layers, first = 1 and frequency = 1 the flags are false, true, true. The modulus counts
  // from layer 0, not from the first routed layer.
  for (std::int64_t i = 0; i < a.layers; ++i) a.routed.push_back(moe && i >= first && i % frequency == 0);
  a.experts = get("n_routed_experts", 0), a.k = get("num_experts_per_tok", 1);
  const bool grouped = !v2 || c.value("topk_method", "greedy") == "group_limited_greedy";
  if (grouped) a.groups = get("n_group", 1), a.kept = get("topk_group", 1);
  a.scale = c.value("routed_scaling_factor", 1.0);
  a.normalize = c.value("norm_topk_prob", false);
  a.shared = get("n_shared_experts", 0) >= 1;
  return a;
}

std::optional<Vector> latentBiasOf(const ReferenceWeights& w, const std::string& prefix) {
  if (!w.has(prefix + ".bias")) return std::nullopt;
  return w.flat(prefix + ".bias");
}

// A slice of -1 means the whole matrix, with its bias if the folder has one; a slice from 0 up
// picks one expert's matrix and looks up no bias. The optional must outlive the call because
// linear gets a pointer into it.
Vector latentLinear(const ReferenceWeights& w, const std::string& prefix, const Vector& x, std::int64_t slice = -1) {
  const std::optional<Vector> bias = slice < 0 ? latentBiasOf(w, prefix) : std::nullopt;
  return linear(x, w.matrix(prefix, slice), bias ? &*bias : nullptr);
}

// Adjacent pairs (2j, 2j + 1) turned by position × base^(-2j / dims).
void latentRotate(double* v, std::int64_t dims, double base, std::int64_t position) {
  for (std::int64_t j = 0; j < dims / 2; ++j) {
    const double angle = static_cast<double>(position) * std::pow(base, -2.0 * static_cast<double>(j) / dims);
    const double x = v[2 * j], y = v[2 * j + 1];
    v[2 * j] = x * std::cos(angle) - y * std::sin(angle);
    v[2 * j + 1] = x * std::sin(angle) + y * std::cos(angle);
  }
}

// A head's key of width D = P + R joins a part expanded from the normalised latent with a rotary
// part that the heads share. Only the rotary part carries the position, and the query has the same
// layout so that the dot product pairs like with like. With P = 32 and R = 16, head 1's query
// starts at 48 and its rotary part at 80.
Matrix referenceLatentAttention(const LatentArchitecture& a, const ReferenceWeights& w, const std::string& p,
                                const Matrix& x) {
  const std::size_t T = x.size();
  const std::int64_t N = a.heads, P = a.nope, R = a.rope, D = P + R, C = a.latent, Dv = a.value;
  Matrix q(T), k(T), v(T);
  for (std::size_t t = 0; t < T; ++t) {
    q[t] = a.lowRankQuery ? latentLinear(w, p + "q_b_proj",
                                         rmsNorm(latentLinear(w, p + "q_a_proj", x[t]),
                                                 w.flat(p + "q_a_layernorm.weight"), a.latentEps))
                          : latentLinear(w, p + "q_proj", x[t]);
    const Vector c = latentLinear(w, p + "kv_a_proj_with_mqa", x[t]);
    const Vector latent = rmsNorm(Vector(c.begin(), c.begin() + C), w.flat(p + "kv_a_layernorm.weight"), a.latentEps);
    Vector rotary(c.begin() + C, c.end());
    latentRotate(rotary.data(), R, a.base, static_cast<std::int64_t>(t));
    const Vector kv = latentLinear(w, p + "kv_b_proj", latent);
    k[t].resize(static_cast<std::size_t>(N * D));
    v[t].resize(static_cast<std::size_t>(N * Dv));
    for (std::int64_t h = 0; h < N; ++h) {
      latentRotate(q[t].data() + h * D + P, R, a.base, static_cast<std::int64_t>(t));
      // kv_b_proj gives P key values and then Dv value entries per head: with 32 of each, head 1
      // has its key at 64 to 95 and its value at 96 to 127.
      for (std::int64_t d = 0; d < P; ++d) k[t][h * D + d] = kv[h * (P + Dv) + d];
      for (std::int64_t d = 0; d < R; ++d) k[t][h * D + P + d] = rotary[d];
      for (std::int64_t d = 0; d < Dv; ++d) v[t][h * Dv + d] = kv[h * (P + Dv) + P + d];
    }
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  Matrix out(T);
  for (std::size_t t = 0; t < T; ++t) {
    Vector o(static_cast<std::size_t>(N * Dv), 0.0);
    for (std::int64_t h = 0; h < N; ++h) {
      // Scoring only positions 0 to t makes the attention causal without a mask.
      std::vector<double> s(t + 1);
      for (std::size_t j = 0; j <= t; ++j) {
        for (std::int64_t d = 0; d < D; ++d) s[j] += q[t][h * D + d] * k[j][h * D + d];
        s[j] *= scale;
      }
      const double top = *std::max_element(s.begin(), s.end());
      double total = 0;
      for (double& e : s) total += (e = std::exp(e - top));
      for (std::size_t j = 0; j <= t; ++j)
        for (std::int64_t d = 0; d < Dv; ++d) o[h * Dv + d] += s[j] / total * v[j][h * Dv + d];
    }
    out[t] = latentLinear(w, p + "o_proj", o);
  }
  return out;
}

// Clamping acts on the activated gate before the product with up, and only the routed experts of
// deepseek_v3 ask for it. The slice picks an expert; -1 reads a dense or shared block.
Vector latentGated(const ReferenceWeights& w, const std::string& p, const Vector& x, std::int64_t slice, bool clipped) {
  const Vector gate = latentLinear(w, p + "gate_proj", x, slice), up = latentLinear(w, p + "up_proj", x, slice);
  Vector hidden(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) {
    double g = silu(gate[i]);
    if (clipped) g = std::clamp(g, -100.0, 100.0);
    hidden[i] = g * up[i];
  }
  return latentLinear(w, p + "down_proj", hidden, slice);
}

// Here scores is the router's activation and choice is what ranks the experts. They are equal for
// deepseek_v2 until the group step, while the other families add a bias to choice alone. The
// margin is shared across calls and can only go down.
Vector latentExperts(const LatentArchitecture& a, const ReferenceWeights& w, const std::string& p, const Vector& x,
                     double& margin) {
  const Vector& flat = w.flat(p + "gate.weight");
  Vector logits(static_cast<std::size_t>(a.experts));
  for (std::int64_t e = 0; e < a.experts; ++e)
    for (std::int64_t i = 0; i < a.hidden; ++i) logits[e] += flat[e * a.hidden + i] * x[i];
  Vector scores(logits.size()), choice(logits.size());
  if (a.type == "deepseek_v2") {
    const double top = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    for (std::size_t e = 0; e < logits.size(); ++e) total += (scores[e] = std::exp(logits[e] - top));
    for (std::size_t e = 0; e < logits.size(); ++e) choice[e] = scores[e] /= total;
  } else {
    const Vector& bias = w.flat(p + "gate.e_score_correction_bias");
    for (std::size_t e = 0; e < logits.size(); ++e)
      choice[e] = (scores[e] = 1.0 / (1.0 + std::exp(-logits[e]))) + bias[e];
  }
  // Groups are runs of neighbouring experts: 8 experts in 4 groups makes 2 each, and keeping 2
  // groups zeroes the choices of the 2 lowest. Outside deepseek_v2 a group scores by its best two
  // members, so it must hold at least two. On a tie the lower group index is dropped first.
  if (a.groups > 1 && a.groups > a.kept) {
    const std::int64_t size = a.experts / a.groups;
    std::vector<std::pair<double, std::int64_t>> groupScores;
    for (std::int64_t g = 0; g < a.groups; ++g) {
      Vector members(choice.begin() + g * size, choice.begin() + (g + 1) * size);
      std::sort(members.rbegin(), members.rend());
      groupScores.push_back({a.type == "deepseek_v2" ? members[0] : members[0] + members[1], g});
    }
    std::sort(groupScores.begin(), groupScores.end());
    for (std::int64_t n = 0; n < a.groups - a.kept; ++n)
      for (std::int64_t e = 0; e < size; ++e) choice[groupScores[n].second * size + e] = 0.0;
  }
  std::vector<std::int64_t> order(choice.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t l, std::int64_t r) { return choice[l] > choice[r]; });
  // With k equal to the number of experts there is no runner-up, and order[k] would be out of
  // range.
  if (a.k < a.experts) margin = std::min(margin, choice[order[a.k - 1]] - choice[order[a.k]]);
  // deepseek_v3 weights carry the bias through choice, whereas glm4_moe_lite goes back to the
  // unbiased scores.
  Vector weights;
  for (std::int64_t n = 0; n < a.k; ++n)
    weights.push_back(a.type == "glm4_moe_lite" ? scores[order[n]] : choice[order[n]]);
  // For deepseek_v3 the scale applies only together with normalisation. Weights 0.9 and 0.6 become
  // 0.6 and 0.4, and a scale of 2.5 makes them 1.5 and 1.0.
  double factor = a.scale;
  if (a.type == "deepseek_v3") factor = a.normalize && a.k > 1 ? a.scale : 1.0;
  if (a.type != "deepseek_v2" && a.normalize && a.k > 1) {
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0) + (a.type == "deepseek_v3" ? 1e-20 : 0);
    for (double& v : weights) v /= total;
  }
  Vector out(x.size(), 0.0);
  for (std::int64_t n = 0; n < a.k; ++n) {
    const Vector y = latentGated(w, p + "switch_mlp.", x, order[n], a.type == "deepseek_v3");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += weights[n] * factor * y[i];
  }
  // The shared expert is added after the routed sum, without weight or scale.
  if (a.shared) {
    const Vector y = latentGated(w, p + "shared_experts.", x, -1, false);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += y[i];
  }
  return out;
}

}  // namespace

LatentReferencePass latentReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  json config;
  std::ifstream(folder / "config.json") >> config;
  const LatentArchitecture a = latentArchitectureOf(config);
  const ReferenceWeights w(folder, config);
  LatentReferencePass pass;
  const Matrix table = w.matrix("model.embed_tokens");
  Matrix h;
  for (std::int32_t token : tokens) h.push_back(table.at(static_cast<std::size_t>(token)));
  for (std::int64_t l = 0; l < a.layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    Matrix normed;
    for (const Vector& row : h) normed.push_back(rmsNorm(row, w.flat(p + "input_layernorm.weight"), a.eps));
    const Matrix attended = referenceLatentAttention(a, w, p + "self_attn.", normed);
    for (std::size_t t = 0; t < h.size(); ++t) {
      for (std::size_t i = 0; i < h[t].size(); ++i) h[t][i] += attended[t][i];
      const Vector in = rmsNorm(h[t], w.flat(p + "post_attention_layernorm.weight"), a.eps);
      const Vector fed = a.routed[l] ? latentExperts(a, w, p + "mlp.", in, pass.smallestRouterMargin)
                                     : latentGated(w, p + "mlp.", in, -1, false);
      for (std::size_t i = 0; i < fed.size(); ++i) h[t][i] += fed[i];
    }
  }
  // A stored lm_head.weight wins over tying; the embedding table is used only when that tensor is
  // absent.
  const Matrix head = a.tied && !w.has("lm_head.weight") ? table : w.matrix("lm_head");
  for (const Vector& row : h)
    pass.logits.push_back(linear(rmsNorm(row, w.flat("model.norm.weight"), a.eps), head, nullptr));
  return pass;
}

}  // namespace LMTextTesting
