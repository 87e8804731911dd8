/*
 * Recomputes a routed model's logits from a folder on disk with plain loops in double precision,
 * as a yardstick for other implementations. architectureOf turns config.json into sizes, key names
 * and flags, and the later steps consult those instead of the family name. routedReferencePass
 * embeds the tokens and takes the whole sequence through each layer without a cache: attention
 * first, then gatedMLP or routedExperts, each adding its result to the running state h. Along the
 * way routedExperts lowers one shared margin, which tells how close any choice of experts came to
 * going the other way.
 */
#include "RoutedMoEReference.hpp"
#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;
using nlohmann::json;

// A bias vector, or none; `slice` picks one expert's row of a stacked one.
std::optional<Vector> biasOf(const ReferenceWeights& w, const std::string& prefix, std::int64_t slice = -1) {
  if (!w.has(prefix + ".bias")) return std::nullopt;
  const ReferenceTensor& b = w.tensor(prefix + ".bias");
  // A negative slice means the tensor is not stacked and is returned whole. Otherwise the tensor
  // must be [experts, width], and expert e owns the values from e * width up to (e + 1) * width.
  if (slice < 0) return b.values;
  const std::int64_t width = b.shape[1];
  return Vector(b.values.begin() + slice * width, b.values.begin() + (slice + 1) * width);
}

// x W^T plus the bias when there is one.
using reference::linear;
// The using-declaration above is needed: this overload would otherwise hide reference::linear,
// which the using-directive alone makes visible only in an outer scope, and the call below would
// not compile.
Vector linear(const Vector& x, const Matrix& w, const std::optional<Vector>& bias) {
  return linear(x, w, bias ? &*bias : nullptr);
}

// Split-halves rotation of the first `dims` features of a head at `position`.
void rotate(double* head, std::int64_t dims, double base, std::int64_t position) {
  // Feature j pairs with j + half and turns by position * base^(-2j / dims). For dims = 8 and base
  // = 10000 the pairs are (0,4), (1,5), (2,6) and (3,7), with steps of 1, 0.1, 0.01 and 0.001 per
  // position. Features from dims on stay as they are, and position 0 changes nothing.
  const std::int64_t half = dims / 2;
  for (std::int64_t j = 0; j < half; ++j) {
    const double angle = static_cast<double>(position) * std::pow(base, -2.0 * static_cast<double>(j) / dims);
    const double a = head[j], b = head[j + half];
    head[j] = a * std::cos(angle) - b * std::sin(angle);
    head[j + half] = a * std::sin(angle) + b * std::cos(angle);
  }
}

// Kept per layer because sliding and full layers can differ in sizes, base and sinks.
// architectureOf fills it by position (heads, kvHeads, headDim, valueDim, rotary, base), so
// reordering the fields would silently mix up values. A rotary of 0 means no position rotation.
struct AttentionKind {
  std::int64_t heads = 0, kvHeads = 0, headDim = 0, valueDim = 0, rotary = 0;
  double base = 10000;
  bool sinks = false;
  std::int64_t window = 0;  // 0: full causal
};

// What differs between the five families, read from config.json.
struct Architecture {
  std::string type;
  std::int64_t layers = 0, hidden = 0;
  double eps = 1e-6;
  std::string embedding = "embed_tokens";
  double embeddingScale = 1.0;
  bool tied = false;
  std::vector<AttentionKind> attention;  // per layer
  std::vector<bool> routed;              // per layer
  // Attention layout.
  bool joined = false, perHeadNorms = false, fullWidthNorms = false, outputGate = false, sandwich = false;
  std::string attentionKey = "self_attn", outputKey = "o_proj", ffnKey = "mlp";
  std::string queryNorm = "q_norm", keyNorm = "k_norm";
  // Routing.
  std::int64_t experts = 0, k = 0, groups = 1, keptGroups = 1;
  // Without softmax each expert gets its own sigmoid score. weightsFromChoice mixes the outputs by
  // the biased scores instead of the plain ones. renormalize divides the chosen weights by their
  // sum, but with k = 1 this happens only if renormalizeSingle is set too.
  bool softmax = false, weightsFromChoice = false, renormalize = false, renormalizeSingle = false;
  double epsilon = 0, scale = 1;
  // These are key parts below the feed-forward prefix. choiceBias is a complete tensor name,
  // whereas router still gets ".weight" added when routerIsBareWeight is set.
  std::string router, choiceBias, expertsKey = "switch_mlp";
  bool routerIsBareWeight = false;
  bool shared = false;
};

// The product is taken in float and then cut toward zero, so a fraction is dropped: 0.5 * 32 gives
// 16. Computing in double could land on the other side of a whole number for some factors.
std::int64_t rotated(double factor, std::int64_t headDim) {
  return static_cast<std::int64_t>(static_cast<float>(factor) * static_cast<float>(headDim));
}

// Keys read through value() or contains() may be absent. Those read with [] must exist, because c
// is const and nlohmann's const operator[] does not handle a missing key. Fields that a branch
// leaves alone keep the defaults of Architecture, such as one group and a scale of 1.
Architecture architectureOf(const json& c) {
  Architecture a;
  a.type = c.at("model_type").get<std::string>();
  a.hidden = c.at("hidden_size").get<std::int64_t>();
  a.layers = c.at("num_hidden_layers").get<std::int64_t>();
  auto uniform = [&](AttentionKind kind) { a.attention.assign(static_cast<std::size_t>(a.layers), kind); };
  if (a.type == "minimax") {
    a.eps = c["rms_norm_eps"];
    a.tied = c["tie_word_embeddings"];
    AttentionKind kind{c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["head_dim"],
                       c["rotary_dim"],          c["rope_theta"]};
    uniform(kind);
    a.fullWidthNorms = c["use_qk_norm"];
    a.ffnKey = "block_sparse_moe";
    a.routed.assign(static_cast<std::size_t>(a.layers), true);
    a.experts = c["num_local_experts"], a.k = c["num_experts_per_tok"];
    // With renormalizeSingle a lone chosen expert gets a weight of practically 1 instead of its
    // sigmoid score. The tiny epsilon only keeps the division defined if the scores sum to zero.
    a.renormalize = a.renormalizeSingle = true, a.epsilon = 1e-20;
    a.router = "gate", a.choiceBias = "e_score_correction_bias";
  } else if (a.type == "glm4_moe") {
    a.eps = c["rms_norm_eps"];
    a.tied = c["tie_word_embeddings"];
    const std::int64_t D = c["head_dim"];
    AttentionKind kind{c["num_attention_heads"], c["num_key_value_heads"], D, D, rotated(c["partial_rotary_factor"], D),
                       c["rope_theta"]};
    uniform(kind);
    a.perHeadNorms = c["use_qk_norm"];
    for (std::int64_t i = 0; i < a.layers; ++i)
      a.routed.push_back(c.contains("n_routed_experts") && i >= c["first_k_dense_replace"].get<std::int64_t>());
    a.experts = c.value("n_routed_experts", 0), a.k = c["num_experts_per_tok"];
    a.groups = c["n_group"], a.keptGroups = c["topk_group"];
    // An absent scoring_func counts as sigmoid; any other name selects softmax.
    a.softmax = c.value("scoring_func", "sigmoid") != "sigmoid";
    a.renormalize = c["norm_topk_prob"], a.scale = c["routed_scaling_factor"];
    a.router = "gate", a.routerIsBareWeight = true, a.choiceBias = "gate.e_score_correction_bias";
    a.shared = c.value("n_shared_experts", 0) >= 1;
  } else if (a.type == "mimo_v2_flash") {
    a.eps = c["layernorm_epsilon"];
    const auto pattern = c["hybrid_layer_pattern"].get<std::vector<int>>();
    const auto moe = c["moe_layer_freq"].get<std::vector<int>>();
    for (std::int64_t i = 0; i < a.layers; ++i) {
      // A pattern entry of 1 selects the swa_ keys. In the tiny configuration such a layer has two
      // heads of 64 features, 32 of them rotated, with values of 32; a full layer has four heads
      // of 32 with 16 rotated.
      const bool sliding = pattern[i] == 1;
      const std::string p = sliding ? "swa_" : "";
      AttentionKind kind;
      kind.heads = c[p + "num_attention_heads"], kind.kvHeads = c[p + "num_key_value_heads"];
      kind.headDim = c[p + "head_dim"], kind.valueDim = c[p + "v_head_dim"];
      kind.rotary = rotated(c["partial_rotary_factor"], kind.headDim);
      kind.base = c[p + "rope_theta"];
      kind.sinks = c[sliding ? "add_swa_attention_sink_bias" : "add_full_attention_sink_bias"];
      kind.window = sliding ? c["sliding_window_size"].get<std::int64_t>() : 0;
      a.attention.push_back(kind);
      a.routed.push_back(moe[i] == 1);
    }
    a.experts = c.value("n_routed_experts", 0), a.k = c["num_experts_per_tok"];
    a.groups = c["n_group"], a.keptGroups = c["topk_group"];
    a.renormalize = c["norm_topk_prob"], a.epsilon = 1e-20, a.scale = c.value("routed_scaling_factor", 1.0);
    a.router = "gate", a.routerIsBareWeight = true, a.choiceBias = "gate.e_score_correction_bias";
    a.shared = c.contains("n_shared_experts");
  } else if (a.type == "bailing_moe") {
    a.eps = c["rms_norm_eps"];
    a.tied = c["tie_word_embeddings"];
    a.embedding = "word_embeddings";
    // The head size is derived, not read: 64 / 2 = 32, of which a factor of 0.5 rotates 16.
    const std::int64_t D = a.hidden / c["num_attention_heads"].get<std::int64_t>();
    AttentionKind kind{c["num_attention_heads"], c["num_key_value_heads"], D, D, rotated(c["partial_rotary_factor"], D),
                       c["rope_theta"]};
    uniform(kind);
    a.joined = true, a.attentionKey = "attention", a.outputKey = "dense";
    a.perHeadNorms = c["use_qk_norm"], a.queryNorm = "query_layernorm", a.keyNorm = "key_layernorm";
    for (std::int64_t i = 0; i < a.layers; ++i)
      a.routed.push_back(c["num_experts"].get<std::int64_t>() >= 1 &&
                         i >= c["first_k_dense_replace"].get<std::int64_t>());
    a.experts = c["num_experts"], a.k = c["num_experts_per_tok"];
    a.groups = c["n_group"], a.keptGroups = c["topk_group"];
    a.weightsFromChoice = true, a.renormalize = c["norm_topk_prob"], a.epsilon = 1e-20;
    a.scale = c["routed_scaling_factor"];
    a.router = "gate.gate_proj", a.choiceBias = "gate.expert_bias";
    a.shared = c["num_shared_experts"].get<std::int64_t>() >= 1;
  } else if (a.type == "afmoe") {
    a.eps = c["rms_norm_eps"];
    a.tied = c["tie_word_embeddings"];
    // For a hidden size of 64 the embeddings are multiplied by 8.
    if (c["mup_enabled"].get<bool>()) a.embeddingScale = std::sqrt(static_cast<double>(a.hidden));
    const auto types = c["layer_types"].get<std::vector<std::string>>();
    for (std::int64_t i = 0; i < a.layers; ++i) {
      const bool sliding = types[i] == "sliding_attention";
      const std::int64_t D = c["head_dim"];
      // Only sliding layers rotate, and over the full head; full-attention layers get 0 and so
      // carry no position signal beyond the causal order.
      AttentionKind kind{c["num_attention_heads"], c["num_key_value_heads"], D, D, sliding ? D : 0, c["rope_theta"]};
      kind.window = sliding ? c["sliding_window"].get<std::int64_t>() : 0;
      a.attention.push_back(kind);
      a.routed.push_back(i >= c["num_dense_layers"].get<std::int64_t>());
    }
    a.perHeadNorms = true, a.outputGate = true, a.sandwich = true;
    a.experts = c["num_experts"], a.k = c["num_experts_per_tok"];
    a.groups = c["n_group"], a.keptGroups = c["topk_group"];
    a.softmax = c["score_func"] != "sigmoid";
    a.renormalize = c["route_norm"], a.scale = c["route_scale"];
    a.router = "router.gate", a.choiceBias = "expert_bias", a.expertsKey = "experts";
    a.shared = c["num_shared_experts"].get<std::int64_t>() >= 1;
  } else {
    throw std::runtime_error("reference: unknown model type " + a.type);
  }
  return a;
}

// One layer's attention over the whole sequence (already normed input).
Matrix attention(const Architecture& a, const AttentionKind& kind, const ReferenceWeights& w, const std::string& p,
                 const Matrix& x) {
  const std::size_t T = x.size();
  // Queries and keys share the head size D, while values may use another size Dv. K counts the
  // key/value heads and must divide H.
  const std::int64_t H = kind.heads, K = kind.kvHeads, D = kind.headDim, Dv = kind.valueDim;
  Matrix q(T), k(T), v(T);
  for (std::size_t t = 0; t < T; ++t) {
    if (a.joined) {
      // The joint projection lays out H * D query values, then K * D keys, and the rest is values.
      // With H = 2, K = 1 and D = 32 these are the ranges 0 to 63, 64 to 95 and 96 to 127.
      const Vector all = linear(x[t], w.matrix(p + "query_key_value"), biasOf(w, p + "query_key_value"));
      q[t].assign(all.begin(), all.begin() + H * D);
      k[t].assign(all.begin() + H * D, all.begin() + (H + K) * D);
      v[t].assign(all.begin() + (H + K) * D, all.end());
    } else {
      q[t] = linear(x[t], w.matrix(p + "q_proj"), biasOf(w, p + "q_proj"));
      k[t] = linear(x[t], w.matrix(p + "k_proj"), biasOf(w, p + "k_proj"));
      v[t] = linear(x[t], w.matrix(p + "v_proj"), biasOf(w, p + "v_proj"));
    }
    // This norm spans all heads in one go, so it has to run before the row is cut into heads. The
    // per-head variant below reuses one weight of length D for each head.
    if (a.fullWidthNorms) {
      q[t] = rmsNorm(q[t], w.flat(p + a.queryNorm + ".weight"), a.eps);
      k[t] = rmsNorm(k[t], w.flat(p + a.keyNorm + ".weight"), a.eps);
    }
    auto perHead = [&](Vector& row, std::int64_t heads, const std::string& norm) {
      for (std::int64_t h = 0; h < heads; ++h) {
        Vector head(row.begin() + h * D, row.begin() + (h + 1) * D);
        // Normalise first, rotate second: the norm's weight scales each feature differently, so
        // swapping the two steps would change the result.
        if (a.perHeadNorms) head = rmsNorm(head, w.flat(p + norm + ".weight"), a.eps);
        if (kind.rotary > 0) rotate(head.data(), kind.rotary, kind.base, static_cast<std::int64_t>(t));
        std::copy(head.begin(), head.end(), row.begin() + h * D);
      }
    };
    perHead(q[t], H, a.queryNorm);
    perHead(k[t], K, a.keyNorm);
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  const Vector* sinks = kind.sinks ? &w.flat(p + "attention_sink_bias") : nullptr;
  Matrix out(T, Vector(static_cast<std::size_t>(H * Dv), 0.0));
  for (std::size_t t = 0; t < T; ++t)
    for (std::int64_t h = 0; h < H; ++h) {
      // Neighbouring query heads share a key/value head. With H = 4 and K = 2, heads 0 and 1 read
      // group 0, and heads 2 and 3 read group 1.
      const std::int64_t g = h / (H / K);
      std::vector<double> scores;
      std::vector<std::size_t> keys;
      for (std::size_t j = 0; j <= t; ++j) {
        // The window counts the current token: with a window of 4, position 6 sees positions 3 to
        // 6. Since j = t always passes, scores is never empty and max_element below has something
        // to point at.
        if (kind.window > 0 && static_cast<std::int64_t>(t - j) >= kind.window) continue;
        double s = 0;
        for (std::int64_t d = 0; d < D; ++d) s += q[t][h * D + d] * k[j][g * D + d];
        scores.push_back(s * scale);
        keys.push_back(j);
      }
      // The largest score is subtracted before exponentiating, so no exponent exceeds 0 and exp
      // cannot overflow. The sink has to take part in that maximum, as it is exponentiated too.
      double top = *std::max_element(scores.begin(), scores.end());
      if (sinks) top = std::max(top, (*sinks)[h]);
      // The sink joins the denominator but has no value vector, so the weights of the real tokens
      // sum to less than 1. One token scoring 0 beside a sink of 0 gets a weight of 0.5.
      double total = sinks ? std::exp((*sinks)[h] - top) : 0.0;
      for (double& s : scores) total += (s = std::exp(s - top));
      for (std::size_t n = 0; n < keys.size(); ++n)
        for (std::int64_t d = 0; d < Dv; ++d) out[t][h * Dv + d] += scores[n] / total * v[keys[n]][g * Dv + d];
    }
  Matrix result(T);
  for (std::size_t t = 0; t < T; ++t) {
    Vector o = out[t];
    if (a.outputGate) {
      // The gate is computed from the layer's normed input, not from the attention result, and
      // needs H * Dv outputs to match o.
      const Vector gate = linear(x[t], w.matrix(p + "gate_proj"));
      for (std::size_t i = 0; i < o.size(); ++i) o[i] *= sigmoid(gate[i]);
    }
    result[t] = linear(o, w.matrix(p + a.outputKey), biasOf(w, p + a.outputKey));
  }
  return result;
}

// Computes down(silu(gate(x)) * up(x)). A slice of -1 reads an ordinary layer; 0 or more picks
// that expert from the stacked tensors, for weights and biases alike.
Vector gatedMLP(const ReferenceWeights& w, const std::string& p, const Vector& x, std::int64_t slice = -1) {
  const Vector gate = linear(x, w.matrix(p + "gate_proj", slice), biasOf(w, p + "gate_proj", slice));
  const Vector up = linear(x, w.matrix(p + "up_proj", slice), biasOf(w, p + "up_proj", slice));
  Vector hidden(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) hidden[i] = silu(gate[i]) * up[i];
  return linear(hidden, w.matrix(p + "down_proj", slice), biasOf(w, p + "down_proj", slice));
}

Vector routedExperts(const Architecture& a, const ReferenceWeights& w, const std::string& p, const Vector& x,
                     double& smallestMargin) {
  // A bare router weight is read as one flat run and cut into one row of hidden values per expert;
  // otherwise it loads like any other projection.
  const Matrix router = a.routerIsBareWeight ? [&] {
    Matrix m(static_cast<std::size_t>(a.experts));
    const Vector& flat = w.flat(p + a.router + ".weight");
    for (std::int64_t e = 0; e < a.experts; ++e)
      m[e].assign(flat.begin() + e * a.hidden, flat.begin() + (e + 1) * a.hidden);
    return m;
  }()
                                             : w.matrix(p + a.router);
  const Vector logits = linear(x, router);
  Vector scores(logits.size());
  if (a.softmax) {
    const double top = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    for (std::size_t e = 0; e < logits.size(); ++e) total += (scores[e] = std::exp(logits[e] - top));
    for (double& s : scores) s /= total;
  } else {
    for (std::size_t e = 0; e < logits.size(); ++e) scores[e] = sigmoid(logits[e]);
  }
  // The bias steers which experts are chosen. It reaches the mixing weights only when
  // weightsFromChoice is set.
  const Vector& bias = w.flat(p + a.choiceBias);
  Vector choice(scores.size());
  for (std::size_t e = 0; e < scores.size(); ++e) choice[e] = scores[e] + bias[e];
  if (a.groups > 1) {
    const std::int64_t size = a.experts / a.groups;
    std::vector<std::pair<double, std::int64_t>> groupScores;
    for (std::int64_t g = 0; g < a.groups; ++g) {
      Vector members(choice.begin() + g * size, choice.begin() + (g + 1) * size);
      std::sort(members.rbegin(), members.rend());
      // A group is rated by the sum of its two best biased scores, so each group needs at least
      // two experts.
      groupScores.push_back({members[0] + members[1], g});
    }
    std::sort(groupScores.begin(), groupScores.end());
    // The lowest-rated groups come first after the sort, and their experts are set to 0. With sums
    // of 1.3 and 1.1 and one group kept, the second is cleared. The value is 0 and not minus
    // infinity, so an expert with a negative biased score in a kept group ranks below the cleared
    // ones.
    for (std::int64_t n = 0; n < a.groups - a.keptGroups; ++n)
      for (std::int64_t e = 0; e < size; ++e) choice[groupScores[n].second * size + e] = 0.0;
  }
  std::vector<std::int64_t> order(choice.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t l, std::int64_t r) { return choice[l] > choice[r]; });
  // The gap between the last expert taken and the first left out: with k = 2 and sorted scores
  // 0.9, 0.7, 0.65 it is 0.05. A tiny gap means that rounding in another precision could choose a
  // different expert. The guard keeps order[a.k] in range when all experts are used.
  if (a.k < a.experts) smallestMargin = std::min(smallestMargin, choice[order[a.k - 1]] - choice[order[a.k]]);
  Vector weights;
  for (std::int64_t n = 0; n < a.k; ++n) weights.push_back(a.weightsFromChoice ? choice[order[n]] : scores[order[n]]);
  // Weights of 0.6 and 0.2 become 0.75 and 0.25. The routed scale is applied later, so the final
  // weights sum to the scale, not to 1.
  if (a.renormalize && (a.k > 1 || a.renormalizeSingle)) {
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0) + a.epsilon;
    for (double& v : weights) v /= total;
  }
  Vector out(x.size(), 0.0);
  for (std::int64_t n = 0; n < a.k; ++n) {
    const Vector y = gatedMLP(w, p + a.expertsKey + ".", x, order[n]);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += weights[n] * a.scale * y[i];
  }
  // The shared expert sees the same input and is added in full, with neither a routing weight nor
  // the scale.
  if (a.shared) {
    const Vector y = gatedMLP(w, p + "shared_experts.", x);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += y[i];
  }
  return out;
}

}  // namespace

// Returns one row of logits per token, in order. A token id outside the embedding table makes at()
// throw std::out_of_range.
RoutedReferencePass routedReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  json config;
  std::ifstream(folder / "config.json") >> config;
  const Architecture a = architectureOf(config);
  const ReferenceWeights w(folder, config);
  RoutedReferencePass pass;

  const Matrix table = w.matrix("model." + a.embedding);
  Matrix h;
  for (std::int32_t token : tokens) {
    Vector row = table.at(static_cast<std::size_t>(token));
    for (double& v : row) v *= a.embeddingScale;
    h.push_back(row);
  }
  for (std::int64_t l = 0; l < a.layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    Matrix normed;
    for (const Vector& row : h) normed.push_back(rmsNorm(row, w.flat(p + "input_layernorm.weight"), a.eps));
    const Matrix attended = attention(a, a.attention[l], w, p + a.attentionKey + ".", normed);
    // Attention has already read every position's normed input, so h can now be updated in place,
    // one position at a time; the feed-forward step looks at no other position.
    for (std::size_t t = 0; t < h.size(); ++t) {
      Vector branch = attended[t];
      // post_attention_layernorm has two roles. In the sandwich layout it normalises the attention
      // output before the addition, and pre_mlp_layernorm prepares the feed-forward input.
      // Otherwise it prepares that input itself, after the addition.
      if (a.sandwich) branch = rmsNorm(branch, w.flat(p + "post_attention_layernorm.weight"), a.eps);
      for (std::size_t i = 0; i < branch.size(); ++i) h[t][i] += branch[i];
      const Vector in =
          rmsNorm(h[t], w.flat(p + (a.sandwich ? "pre_mlp_layernorm" : "post_attention_layernorm") + ".weight"), a.eps);
      const std::string f = p + a.ffnKey + ".";
      Vector fed = a.routed[l] ? routedExperts(a, w, f, in, pass.smallestRouterMargin) : gatedMLP(w, f, in);
      if (a.sandwich) fed = rmsNorm(fed, w.flat(p + "post_mlp_layernorm.weight"), a.eps);
      for (std::size_t i = 0; i < fed.size(); ++i) h[t][i] += fed[i];
    }
  }
  // A tied model reuses the embedding table as its output matrix. The table is still unscaled
  // here, since embeddingScale was applied to copies of its rows.
  const Matrix head = a.tied ? table : w.matrix("lm_head");
  for (const Vector& row : h) pass.logits.push_back(linear(rmsNorm(row, w.flat("model.norm.weight"), a.eps), head));
  return pass;
}

}  // namespace LMTextTesting
