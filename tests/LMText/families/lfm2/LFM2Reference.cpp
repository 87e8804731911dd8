/*
 * Runs an LFM2 model over a whole prompt in double precision, without a cache, and yields logits
 * for each token. The configuration decides per layer whether attention or a short convolution
 * mixes the positions, and whether a plain gated block or a routed set of experts follows. Both
 * mixers take the normalised rows of the full sequence and return rows to add to the residual. The
 * stack starts from hidden rows and ends at the final norm, so embedding and output projection are
 * left to its caller.
 */
#include "LFM2Reference.hpp"

#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>

namespace LMTextTesting {

using namespace reference;

namespace {

bool isMoE(const nlohmann::json& c) { return c.contains("num_experts"); }

// An explicit index list wins over layer_types, and its out-of-range indices are ignored. A
// layer_types list that is too short leaves the remaining layers as convolutions. With neither
// key, the layers are all attention, or all convolution for a mixture of experts.
std::vector<bool> attentionLayers(const nlohmann::json& c) {
  const std::int64_t layers = c["num_hidden_layers"];
  std::vector<bool> attention(static_cast<std::size_t>(layers), false);
  if (c.contains("full_attn_idxs")) {
    for (std::int64_t i : c["full_attn_idxs"].get<std::vector<std::int64_t>>())
      if (i >= 0 && i < layers) attention[static_cast<std::size_t>(i)] = true;
  } else if (c.contains("layer_types")) {
    const auto types = c["layer_types"].get<std::vector<std::string>>();
    for (std::size_t i = 0; i < types.size() && i < attention.size(); ++i) attention[i] = types[i] == "full_attention";
  } else {
    std::fill(attention.begin(), attention.end(), !isMoE(c));
  }
  return attention;
}

// Component i pairs with i + half, not with its neighbour: for d = 4 the pairs are (0, 2) and (1,
// 3). Position 0 leaves the values unchanged.
void rotate(Vector& v, std::size_t offset, std::size_t d, std::size_t position, double theta) {
  const std::size_t half = d / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(position) * std::pow(theta, -2.0 * static_cast<double>(i) / d);
    const double a = v[offset + i], b = v[offset + i + half];
    v[offset + i] = a * std::cos(angle) - b * std::sin(angle);
    v[offset + i + half] = a * std::sin(angle) + b * std::cos(angle);
  }
}

// A key-value head serves a run of group query heads: with 4 query heads and 2 key-value heads,
// query heads 0 and 1 read key-value head 0, and 2 and 3 read head 1. heads must be a multiple of
// kvHeads, or kh could run past the last one.
std::vector<Vector> attention(const ReferenceWeights& w, const std::string& a, const nlohmann::json& c,
                              const std::vector<Vector>& x, double eps) {
  const std::size_t heads = c["num_attention_heads"], kvHeads = c["num_key_value_heads"];
  const std::size_t d = c["hidden_size"].get<std::size_t>() / heads, group = heads / kvHeads;
  const double theta = c.value("rope_theta", 1e6);
  const Matrix q = w.matrix(a + "q_proj"), k = w.matrix(a + "k_proj"), v = w.matrix(a + "v_proj"),
               o = w.matrix(a + "out_proj");
  const Vector& qn = w.flat(a + "q_layernorm.weight");
  const Vector& kn = w.flat(a + "k_layernorm.weight");
  const std::size_t T = x.size();
  std::vector<Vector> qs(T), ks(T), vs(T), out(T);
  // One weight of length d is shared by the heads. The norm comes before the rotation because its
  // weights differ by component and the rotation mixes components. Values go through neither step.
  auto headNorm = [&](Vector& row, std::size_t count, const Vector& weight, std::size_t t) {
    for (std::size_t h = 0; h < count; ++h) {
      const Vector part(row.begin() + static_cast<std::ptrdiff_t>(h * d),
                        row.begin() + static_cast<std::ptrdiff_t>((h + 1) * d));
      const Vector normed = rmsNorm(part, weight, eps);
      std::copy(normed.begin(), normed.end(), row.begin() + static_cast<std::ptrdiff_t>(h * d));
      rotate(row, h * d, d, t, theta);
    }
  };
  for (std::size_t t = 0; t < T; ++t) {
    qs[t] = linear(x[t], q);
    ks[t] = linear(x[t], k);
    vs[t] = linear(x[t], v);
    headNorm(qs[t], heads, qn, t);
    headNorm(ks[t], kvHeads, kn, t);
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  for (std::size_t t = 0; t < T; ++t) {
    Vector joined(heads * d, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t kh = h / group;
      Vector scores(t + 1);
      for (std::size_t j = 0; j <= t; ++j) {
        double dot = 0;
        for (std::size_t i = 0; i < d; ++i) dot += qs[t][h * d + i] * ks[j][kh * d + i];
        scores[j] = dot * scale;
      }
      // Shifting by the maximum makes the largest exponent 0, so exp cannot overflow and total is
      // at least 1.
      const double top = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      for (double& s : scores) total += (s = std::exp(s - top));
      for (std::size_t j = 0; j <= t; ++j)
        for (std::size_t i = 0; i < d; ++i) joined[h * d + i] += scores[j] / total * vs[j][kh * d + i];
    }
    out[t] = linear(joined, o);
  }
  return out;
}

// Kernel taps [H][K] of a kernel stored [H, 1, K] or [H, K, 1].
Matrix kernelTaps(const ReferenceWeights& w, const std::string& name) {
  const ReferenceTensor& t = w.tensor(name);
  const std::size_t H = static_cast<std::size_t>(t.shape[0]);
  // One of the last two axes has length 1, so the larger is K. An axis of length 1 adds no stride,
  // so h * K + k finds the tap in either layout.
  const std::size_t K = static_cast<std::size_t>(std::max(t.shape[1], t.shape[2]));
  Matrix taps(H, Vector(K));
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t k = 0; k < K; ++k) taps[h][k] = t.values[h * K + k];
  return taps;
}

// The input projection yields 3H values per token: b, gate and a third part that multiplies b
// before the convolution. Each channel is convolved with its own taps and then multiplied by gate,
// so channels mix only in the two projections.
std::vector<Vector> shortConvolution(const ReferenceWeights& w, const std::string& c, const std::vector<Vector>& x) {
  const Matrix in = w.matrix(c + "in_proj"), out = w.matrix(c + "out_proj");
  // The in_proj bias decides for both projections: if it exists, out_proj.bias is read as well.
  // The convolution's bias is looked up on its own.
  const bool biased = w.has(c + "in_proj.bias");
  const Vector* inBias = biased ? &w.flat(c + "in_proj.bias") : nullptr;
  const Vector* outBias = biased ? &w.flat(c + "out_proj.bias") : nullptr;
  const Vector* convBias = w.has(c + "conv.bias") ? &w.flat(c + "conv.bias") : nullptr;
  const Matrix taps = kernelTaps(w, c + "conv.weight");
  const std::size_t H = taps.size(), K = taps[0].size(), T = x.size();
  std::vector<Vector> b(T), gate(T), gated(T), result(T);
  for (std::size_t t = 0; t < T; ++t) {
    const Vector p = linear(x[t], in, inBias);
    b[t].assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(H));
    gate[t].assign(p.begin() + static_cast<std::ptrdiff_t>(H), p.begin() + static_cast<std::ptrdiff_t>(2 * H));
    gated[t].resize(H);
    for (std::size_t h = 0; h < H; ++h) gated[t][h] = b[t][h] * p[2 * H + h];
  }
  for (std::size_t t = 0; t < T; ++t) {
    Vector y(H);
    for (std::size_t h = 0; h < H; ++h) {
      // Positions before the start count as zero, and the test below keeps the unsigned index from
      // wrapping. With K = 3 and t = 1, k = 0 is skipped, k = 1 reads position 0 and k = 2 reads
      // position 1.
      double sum = convBias ? (*convBias)[h] : 0.0;
      // Tap k meets the input K − 1 − k positions back.
      for (std::size_t k = 0; k < K; ++k)
        if (t + k >= K - 1) sum += taps[h][k] * gated[t + k - (K - 1)][h];
      y[h] = gate[t][h] * sum;
    }
    result[t] = linear(y, out, outBias);
  }
  return result;
}

// The matrices come in the order gate, up, down, so callers pass w1, w3, w2 and not the numerical
// order.
Vector gatedMLP(const Matrix& gate, const Matrix& up, const Matrix& down, const Vector& x) {
  const Vector g = linear(x, gate), u = linear(x, up);
  Vector hidden(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) hidden[i] = silu(g[i]) * u[i];
  return linear(hidden, down);
}

// Expert e's projection: one by one under its published name, or a slice
// of the stacked tensor.
Matrix expert(const ReferenceWeights& w, const std::string& ff, std::int64_t e, const char* published,
              const char* stacked) {
  const std::string own = ff + "experts." + std::to_string(e) + "." + published;
  if (w.has(own + ".weight")) return w.matrix(own);
  return w.matrix(ff + "switch_mlp." + stacked, e);
}

// Experts are ranked by choice, which may include a bias, but weighted by the plain sigmoid
// scores. num_experts_per_tok and norm_topk_prob have no fallback and must be in the
// configuration.
Vector expertBlock(const ReferenceWeights& w, const std::string& ff, const nlohmann::json& c, const Vector& x,
                   double& margin) {
  const std::size_t E = c["num_experts"], k = c["num_experts_per_tok"];
  const Vector logits = linear(x, w.matrix(ff + "gate"));
  Vector scores(E), choice(E);
  const bool bias = c.value("use_expert_bias", false);
  for (std::size_t e = 0; e < E; ++e) {
    scores[e] = sigmoid(logits[e]);
    choice[e] = scores[e] + (bias ? w.flat(ff + "expert_bias")[e] : 0.0);
  }
  std::vector<std::size_t> order(E);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return choice[a] > choice[b]; });
  if (k < E) margin = std::min(margin, choice[order[k - 1]] - choice[order[k]]);
  double total = 0;
  for (std::size_t j = 0; j < k; ++j) total += scores[order[j]];
  const double scaling = c.value("routed_scaling_factor", 1.0);
  Vector out(x.size(), 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const std::int64_t e = static_cast<std::int64_t>(order[j]);
    double weight = scores[order[j]];
    // Scores 0.9 and 0.6 sum to 1.5 and become about 0.6 and 0.4; the small term keeps the divisor
    // above zero. Scaling applies with or without this step.
    if (c["norm_topk_prob"].get<bool>()) weight /= total + 1e-6;
    weight *= scaling;
    const Vector y = gatedMLP(expert(w, ff, e, "w1", "gate_proj"), expert(w, ff, e, "w3", "up_proj"),
                              expert(w, ff, e, "w2", "down_proj"), x);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += weight * y[i];
  }
  return out;
}

}  // namespace

// The rows are taken by value and updated in place as the residual. The margin is the smallest
// over the routed layers and tokens; it overwrites what the pointer held and stays infinite if no
// expert was ever left out. A null pointer skips the report.
std::vector<Vector> lfm2ReferenceStack(const ReferenceWeights& w, const nlohmann::json& c, const std::string& prefix,
                                       std::vector<Vector> h, double* smallestRouterMargin) {
  const double eps = c.value("norm_eps", 1e-5);
  const std::vector<bool> kinds = attentionLayers(c);
  const bool moe = isMoE(c);
  const std::int64_t dense = moe ? c["num_dense_layers"].get<std::int64_t>() : -1;
  double margin = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string p = prefix + "layers." + std::to_string(i) + ".";
    // The whole sequence is normalised before mixing, because a position also reads earlier rows
    // of the same layer input.
    std::vector<Vector> r;
    for (const Vector& x : h) r.push_back(rmsNorm(x, w.flat(p + "operator_norm.weight"), eps));
    const std::vector<Vector> y =
        kinds[i] ? attention(w, p + "self_attn.", c, r, eps) : shortConvolution(w, p + "conv.", r);
    const std::string ff = p + "feed_forward.";
    for (std::size_t t = 0; t < h.size(); ++t) {
      for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += y[t][j];
      const Vector x = rmsNorm(h[t], w.flat(p + "ffn_norm.weight"), eps);
      const Vector f = moe && static_cast<std::int64_t>(i) >= dense
                           ? expertBlock(w, ff, c, x, margin)
                           : gatedMLP(w.matrix(ff + "w1"), w.matrix(ff + "w3"), w.matrix(ff + "w2"), x);
      for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += f[j];
    }
  }
  if (smallestRouterMargin) *smallestRouterMargin = margin;
  for (Vector& x : h) x = rmsNorm(x, w.flat(prefix + "embedding_norm.weight"), eps);
  return h;
}

LFM2ReferencePass lfm2ReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  std::ifstream file(folder / "config.json");
  const nlohmann::json config = nlohmann::json::parse(file);
  const ReferenceWeights w(folder, config);
  std::vector<Vector> rows;
  for (std::int32_t token : tokens) rows.push_back(w.matrix("model.embed_tokens", -1, token, 1)[0]);
  LFM2ReferencePass pass;
  // The embedding table doubles as the output projection; no separate head is looked up.
  const Matrix embedding = w.matrix("model.embed_tokens");
  for (const Vector& h : lfm2ReferenceStack(w, config, "model.", std::move(rows), &pass.smallestRouterMargin))
    pass.logits.push_back(linear(h, embedding));
  return pass;
}

}  // namespace LMTextTesting
