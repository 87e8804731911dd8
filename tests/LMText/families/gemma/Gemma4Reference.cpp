/*
 * Computes a Gemma 4 text model's logits in double precision with plain loops, straight from a
 * folder's config.json and model.safetensors, as an independent result to compare a real
 * implementation with. The weights are read into memory once, then embeddings and per-layer inputs
 * are prepared, and the layers run in ascending order over one vector per token. That order
 * matters: a layer that computes keys and values stores them, and later KV-shared layers attend
 * with the stored ones. There is no cache, so every call covers the whole sequence. The last
 * vectors pass through the final norm, the output head and a soft cap.
 */
#include "Gemma4Reference.hpp"

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <string>

namespace LMTextTesting {

namespace {

using G4Vector = std::vector<double>;
using G4Matrix = std::vector<G4Vector>;

// A tensor of any rank, with its values flat in row-major order.
struct G4Tensor {
  std::vector<std::int64_t> shape;
  G4Vector values;
};

// Holds every tensor of the file as doubles. Looking up an absent name throws std::out_of_range,
// so callers test optional weights with has first.
class G4Weights {
 public:
  explicit G4Weights(const std::filesystem::path& file) {
    for (const auto& [name, array] : arrays::loadSafetensors(file).arrays) {
      G4Tensor t;
      for (auto d : array.shape()) t.shape.push_back(d);
      for (float v : arrays::astype(array, arrays::Dtype::Float32).toVector<float>()) t.values.push_back(v);
      // The wrapper's form of the text weights.
      std::string key = name;
      const std::string nested = "model.language_model.";
      // "model.language_model.layers.0.x" becomes "model.layers.0.x", so the rest of the code
      // needs only one form of each name.
      if (key.rfind(nested, 0) == 0) key = "model." + key.substr(nested.size());
      tensors_.emplace(key, std::move(t));
    }
  }
  bool has(const std::string& name) const { return tensors_.count(name) > 0; }
  // The reference points into the map and stays valid as long as this object lives.
  const G4Vector& vector(const std::string& name) const { return tensors_.at(name).values; }
  // Rows [begin, begin + count) of a matrix, or of entry `slice` of a
  // stacked [n, rows, in] tensor.
  G4Matrix matrix(const std::string& name, std::int64_t slice = -1, std::int64_t begin = 0,
                  std::int64_t count = -1) const {
    // With a slice the first axis is skipped. For shape [n, 6, 4], slice 2 starts at 2 * 6 * 4 =
    // 48, and begin 3 moves that to 60. The range is not checked, so begin + count must stay
    // within the rows.
    const G4Tensor& t = tensors_.at(name);
    const std::size_t lead = slice >= 0 ? 1 : 0;
    const std::int64_t rows = t.shape[lead], in = t.shape[lead + 1];
    if (count < 0) count = rows;
    const std::int64_t first = slice >= 0 ? slice * rows * in : 0;
    G4Matrix out(static_cast<std::size_t>(count));
    for (std::int64_t r = 0; r < count; ++r)
      out[r].assign(t.values.begin() + first + (begin + r) * in, t.values.begin() + first + (begin + r + 1) * in);
    return out;
  }

 private:
  std::map<std::string, G4Tensor> tensors_;
};

// w is stored as [out][in] and there is no bias. The sum runs over the length of x, so each row
// must be at least that long.
G4Vector g4Linear(const G4Matrix& w, const G4Vector& x) {
  G4Vector out(w.size());
  for (std::size_t o = 0; o < w.size(); ++o) out[o] = std::inner_product(x.begin(), x.end(), w[o].begin(), 0.0);
  return out;
}

// x / rms(x) · weight (no weight: 1).
G4Vector g4Norm(const G4Vector& x, const G4Vector* weight, double eps) {
  // No mean is subtracted. For {3, 4} the mean square is 12.5, the rms about 3.54 and the result
  // about {0.85, 1.13}. eps sits under the root and keeps an all-zero vector at zero instead of
  // dividing by zero.
  double squares = 0;
  for (double v : x) squares += v * v;
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
  G4Vector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * (weight ? (*weight)[i] : 1.0);
  return out;
}

// The tanh approximation of GELU, not the exact form with the error function; the two differ by
// more than double rounding.
double g4Gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

// Rotates head vector v (size d) at `position`: pairs (i, i + d/2) for i
// below rotated/2, angle position / base^(2i / d).
void g4Rotate(G4Vector& v, std::int64_t position, double base, std::int64_t rotated) {
  // With d = 8 and rotated = 4, the pairs (0, 4) and (1, 5) turn while entries 2, 3, 6 and 7 stay
  // as they are. The exponent divides by the full d even when only a part is rotated.
  const std::size_t d = v.size(), half = d / 2;
  for (std::size_t i = 0; i < static_cast<std::size_t>(rotated / 2); ++i) {
    const double angle = static_cast<double>(position) / std::pow(base, 2.0 * static_cast<double>(i) / d);
    // Both old values are copied first, because v[i] is overwritten before the second line needs
    // it.
    const double a = v[i], b = v[i + half];
    v[i] = a * std::cos(angle) - b * std::sin(angle);
    v[i + half] = b * std::cos(angle) + a * std::sin(angle);
  }
}

G4Vector g4Add(G4Vector a, const G4Vector& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// Keys and values of one layer: [position][kv head] → vector of d.
struct G4KV {
  // Stays empty for a layer that borrows another layer's keys and values.
  std::vector<std::vector<G4Vector>> keys, values;
};

template <class T>
T g4Read(const nlohmann::json& c, const char* key, T fallback) {
  // An explicit null counts as missing and gives the fallback; a value of the wrong type throws.
  return c.contains(key) && !c[key].is_null() ? c[key].get<T>() : fallback;
}

}  // namespace

std::vector<std::vector<double>> gemma4ReferenceLogits(const std::filesystem::path& folder,
                                                       const std::vector<std::int32_t>& tokens) {
  // Text only: without the other inputs, the per-layer table is read with the tokens themselves,
  // no embedding is replaced and attention stays causal.
  return gemma4ReferenceLogits(folder, Gemma4ReferenceInput{tokens, {}, {}, {}});
}

std::vector<std::vector<double>> gemma4ReferenceLogits(const std::filesystem::path& folder,
                                                       const Gemma4ReferenceInput& input) {
  const std::vector<std::int32_t>& tokens = input.tokens;
  // The per-layer table may be read with other ids than the main embedding. The list is indexed by
  // token position, so when given it must be as long as tokens.
  const std::vector<std::int32_t>& tableTokens = input.perLayerTokens.empty() ? tokens : input.perLayerTokens;
  auto sameGroup = [&](std::size_t a, std::size_t b) {
    // A negative group means the token belongs to none. With groups {-1, 0, 0, -1}, token 1 may
    // also look ahead to token 2, while tokens 0 and 3 stay causal.
    return !input.groups.empty() && input.groups[a] >= 0 && input.groups[a] == input.groups[b];
  };
  nlohmann::json document;
  std::ifstream(folder / "config.json") >> document;
  const nlohmann::json& c = document.contains("text_config") ? document["text_config"] : document;
  const G4Weights w(folder / "model.safetensors");

  const std::int64_t H = g4Read<std::int64_t>(c, "hidden_size", 1536);
  const std::int64_t n = g4Read<std::int64_t>(c, "num_hidden_layers", 35);
  const std::int64_t heads = g4Read<std::int64_t>(c, "num_attention_heads", 8);
  const std::int64_t slidingD = g4Read<std::int64_t>(c, "head_dim", 256);
  const std::int64_t fullD = g4Read<std::int64_t>(c, "global_head_dim", 512);
  const std::int64_t kvHeads = g4Read<std::int64_t>(c, "num_key_value_heads", 1);
  const bool keysAsValues = g4Read<bool>(c, "attention_k_eq_v", false);
  // The separate head count for full layers applies only when attention_k_eq_v is set; otherwise
  // both kinds use the same number.
  const std::int64_t globalKvHeads =
      keysAsValues ? g4Read<std::int64_t>(c, "num_global_key_value_heads", kvHeads) : kvHeads;
  const std::int64_t sharedCount = g4Read<std::int64_t>(c, "num_kv_shared_layers", 20);
  const std::int64_t P = g4Read<std::int64_t>(c, "hidden_size_per_layer_input", 256);
  const std::int64_t window = g4Read<std::int64_t>(c, "sliding_window", 512);
  const std::int64_t pattern = g4Read<std::int64_t>(c, "sliding_window_pattern", 5);
  const double cap = g4Read<double>(c, "final_logit_softcapping", 30.0);
  const double eps = g4Read<double>(c, "rms_norm_eps", 1e-6);
  const bool experts = g4Read<bool>(c, "enable_moe_block", false);
  const bool tied = g4Read<bool>(c, "tie_word_embeddings", true);
  std::vector<std::string> types;
  if (c.contains("layer_types"))
    types = c["layer_types"].get<std::vector<std::string>>();
  else
    for (std::int64_t i = 0; i < n; ++i)
      types.push_back(i % pattern == pattern - 1 ? "full_attention" : "sliding_attention");
  double slidingBase = 10000, fullBase = 1000000, fullFactor = 1;
  if (c.contains("rope_parameters")) {
    const auto& r = c["rope_parameters"];
    // Overwrites the default only when the entry exists and is a number, so a partly filled
    // rope_parameters keeps the other defaults.
    auto number = [&](const char* kind, const char* key, double& field) {
      if (r.contains(kind) && r[kind].contains(key) && r[kind][key].is_number()) field = r[kind][key].get<double>();
    };
    number("sliding_attention", "rope_theta", slidingBase);
    number("full_attention", "rope_theta", fullBase);
    number("full_attention", "partial_rotary_factor", fullFactor);
  }

  const std::size_t L = tokens.size();
  const G4Matrix embedding = w.matrix("model.embed_tokens.weight");
  std::vector<G4Vector> x(L);
  for (std::size_t t = 0; t < L; ++t) {
    x[t] = embedding[static_cast<std::size_t>(tokens[t])];
    for (double& v : x[t]) v *= std::sqrt(static_cast<double>(H));
    // A given embedding replaces the token's vector after the scaling, so it is used as it is and
    // not multiplied by sqrt(H).
    if (const auto given = input.embeddings.find(t); given != input.embeddings.end()) x[t] = given->second;
  }

  // Per-layer inputs [token][layer] → P values.
  std::vector<std::vector<G4Vector>> perLayer(L, std::vector<G4Vector>(static_cast<std::size_t>(n)));
  // These are computed from the embeddings before any layer runs, since x is overwritten layer by
  // layer. A P of 0 switches off this part and the matching step in each layer.
  if (P > 0) {
    const G4Matrix table = w.matrix("model.embed_tokens_per_layer.weight");
    const G4Matrix projection = w.matrix("model.per_layer_model_projection.weight");
    const G4Vector& norm = w.vector("model.per_layer_projection_norm.weight");
    for (std::size_t t = 0; t < L; ++t) {
      const G4Vector& row = table[static_cast<std::size_t>(tableTokens[t])];
      const G4Vector projected = g4Linear(projection, x[t]);
      // The projection and the table row both hold n blocks of P values, and block i belongs to
      // layer i.
      for (std::int64_t i = 0; i < n; ++i) {
        G4Vector part(projected.begin() + i * P, projected.begin() + (i + 1) * P);
        // A norm follows directly, so this factor affects the result only through eps.
        for (double& v : part) v /= std::sqrt(static_cast<double>(H));
        part = g4Norm(part, &norm, eps);
        for (std::int64_t k = 0; k < P; ++k)
          part[k] = (part[k] + row[i * P + k] * std::sqrt(static_cast<double>(P))) / std::sqrt(2.0);
        perLayer[t][static_cast<std::size_t>(i)] = part;
      }
    }
  }

  // Index of the first shared layer: 35 layers with 20 shared give 15. If it is 0 or less, no
  // layer counts as shared.
  const std::int64_t s = n - sharedCount;
  std::vector<G4KV> kvOf(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const bool sliding = types[i] == "sliding_attention", shared = s > 0 && i >= s;
    const std::int64_t d = sliding ? slidingD : fullD, kvh = sliding ? kvHeads : globalKvHeads;
    // Truncating the half keeps the count even, as rotation works on pairs. A head of 512 with a
    // factor of 0.25 gives 2 * trunc(64) = 128 rotated entries; sliding layers rotate the whole
    // head.
    const std::int64_t rotated = sliding ? d : 2 * static_cast<std::int64_t>(std::trunc(fullFactor * d / 2));
    const double base = sliding ? slidingBase : fullBase;
    auto norm = [&](const char* name) { return &w.vector(p + name + ".weight"); };

    std::vector<G4Vector> normed(L);
    for (std::size_t t = 0; t < L; ++t) normed[t] = g4Norm(x[t], norm("input_layernorm"), eps);

    // The layer whose keys and values this one attends with.
    std::int64_t source = i;
    // Searches backwards from the last owning layer for one of the same kind. With s = 15 and
    // every fifth layer full, layer 19 reads layer 14 and layer 20 reads layer 13. If none
    // matches, source stays i and the layer computes its own.
    if (shared)
      for (std::int64_t j = s - 1; j >= 0; --j)
        if (types[j] == types[i]) {
          source = j;
          break;
        }
    if (source == i) {
      G4KV& kv = kvOf[static_cast<std::size_t>(i)];
      const G4Matrix wk = w.matrix(p + "self_attn.k_proj.weight");
      const bool ownValues = w.has(p + "self_attn.v_proj.weight");
      const G4Matrix wv = ownValues ? w.matrix(p + "self_attn.v_proj.weight") : G4Matrix{};
      for (std::size_t t = 0; t < L; ++t) {
        const G4Vector k0 = g4Linear(wk, normed[t]);
        // Without a value projection, the values come from the raw key projection, before the
        // key's norm and rotation.
        const G4Vector v0 = ownValues ? g4Linear(wv, normed[t]) : k0;
        std::vector<G4Vector> keys, values;
        for (std::int64_t h = 0; h < kvh; ++h) {
          G4Vector k(k0.begin() + h * d, k0.begin() + (h + 1) * d);
          // The norm has a weight per entry, so it must come before the rotation mixes the
          // entries. Values get a norm without weight and are not rotated.
          k = g4Norm(k, norm("self_attn.k_norm"), eps);
          g4Rotate(k, static_cast<std::int64_t>(t), base, rotated);
          keys.push_back(k);
          values.push_back(g4Norm(G4Vector(v0.begin() + h * d, v0.begin() + (h + 1) * d), nullptr, eps));
        }
        kv.keys.push_back(keys);
        kv.values.push_back(values);
      }
    }
    const G4KV& kv = kvOf[static_cast<std::size_t>(source)];
    const G4Matrix wq = w.matrix(p + "self_attn.q_proj.weight"), wo = w.matrix(p + "self_attn.o_proj.weight");
    // Number of query heads sharing one key head: 8 heads over 2 give 4, so head 5 uses key head
    // 1. The count is taken from the source layer, and there must be at least one token for
    // keys[0] to exist.
    const std::int64_t group = heads / static_cast<std::int64_t>(kv.keys[0].size());

    std::vector<G4Vector> h(L);
    for (std::size_t t = 0; t < L; ++t) {
      const G4Vector q0 = g4Linear(wq, normed[t]);
      G4Vector attended;
      for (std::int64_t head = 0; head < heads; ++head) {
        G4Vector q(q0.begin() + head * d, q0.begin() + (head + 1) * d);
        q = g4Norm(q, norm("self_attn.q_norm"), eps);
        g4Rotate(q, static_cast<std::int64_t>(t), base, rotated);
        // The window includes the token itself: at t = 6 with a window of 4, first is 3 and the
        // token sees 3 to 6.
        const std::size_t first =
            sliding && static_cast<std::int64_t>(t) >= window ? t - static_cast<std::size_t>(window) + 1 : 0;
        // Causal (within the window on sliding layers), and both ways
        // inside a vision group.
        std::vector<std::size_t> seen;
        for (std::size_t u = 0; u < L; ++u)
          if ((u >= first && u <= t) || sameGroup(t, u)) seen.push_back(u);
        std::vector<double> scores;
        double largest = -INFINITY;
        for (const std::size_t u : seen) {
          const G4Vector& k = kv.keys[u][static_cast<std::size_t>(head / group)];
          // The plain dot product is the score; it is not divided by sqrt(d).
          scores.push_back(std::inner_product(q.begin(), q.end(), k.begin(), 0.0));
          largest = std::max(largest, scores.back());
        }
        double total = 0;
        // Subtracting the largest score keeps exp at 1 or below, so it cannot overflow, and leaves
        // the softmax weights unchanged. The inner assignment turns each score into its exp while
        // summing.
        for (double& v : scores) total += (v = std::exp(v - largest));
        G4Vector out(static_cast<std::size_t>(d), 0.0);
        for (std::size_t at = 0; at < seen.size(); ++at) {
          const G4Vector& v = kv.values[seen[at]][static_cast<std::size_t>(head / group)];
          for (std::int64_t e = 0; e < d; ++e) out[e] += scores[at] / total * v[e];
        }
        attended.insert(attended.end(), out.begin(), out.end());
      }
      // The norm is applied to the attention output before the residual is added. h is separate
      // from x, and x is only replaced after all tokens have attended.
      h[t] = g4Add(x[t], g4Norm(g4Linear(wo, attended), norm("post_attention_layernorm"), eps));
    }

    auto mlp = [&](const G4Matrix& gate, const G4Matrix& up, const G4Matrix& down, const G4Vector& in) {
      const G4Vector g = g4Linear(gate, in), u = g4Linear(up, in);
      G4Vector hidden(g.size());
      for (std::size_t k = 0; k < g.size(); ++k) hidden[k] = g4Gelu(g[k]) * u[k];
      return g4Linear(down, hidden);
    };
    const G4Matrix gate = w.matrix(p + "mlp.gate_proj.weight"), up = w.matrix(p + "mlp.up_proj.weight"),
                   down = w.matrix(p + "mlp.down_proj.weight");
    const G4Vector& scalar = w.vector(p + "layer_scalar");
    for (std::size_t t = 0; t < L; ++t) {
      G4Vector fed = mlp(gate, up, down, g4Norm(h[t], norm("pre_feedforward_layernorm"), eps));
      // The expert branch runs beside the dense one: each output gets its own norm, and the sum
      // goes through the shared norm below.
      if (experts) {
        fed = g4Norm(fed, norm("post_feedforward_layernorm_1"), eps);
        G4Vector routerWeight = w.vector(p + "router.scale");
        for (double& v : routerWeight) v /= std::sqrt(static_cast<double>(H));
        // The router reads h[t] through its own norm, whose weight is router.scale / sqrt(H), not
        // through the norm that feeds the MLP.
        const G4Vector logits = g4Linear(w.matrix(p + "router.proj.weight"), g4Norm(h[t], &routerWeight, eps));
        const std::size_t k = c["top_k_experts"].get<std::size_t>();
        std::vector<std::size_t> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
        double total = 0;
        // The softmax covers only the k best experts, relative to the top one. Logits {1, 3, 2}
        // with k = 2 pick experts 1 and 2, total is 1 + exp(-1) = 1.368, and the shares are 0.731
        // and 0.269.
        for (std::size_t j = 0; j < k; ++j) total += std::exp(logits[order[j]] - logits[order[0]]);
        const G4Vector expertInput = g4Norm(h[t], norm("pre_feedforward_layernorm_2"), eps);
        const std::int64_t M = c["moe_intermediate_size"].get<std::int64_t>();
        G4Vector mixed(static_cast<std::size_t>(H), 0.0);
        for (std::size_t j = 0; j < k; ++j) {
          const auto e = static_cast<std::int64_t>(order[j]);
          // The learned scale of each expert is applied after the softmax, so the final weights
          // need not add up to 1.
          const double weight =
              std::exp(logits[order[j]] - logits[order[0]]) / total * w.vector(p + "router.per_expert_scale")[order[j]];
          // Gate and up weights of an expert are stacked in one tensor: rows 0 to M - 1 are the
          // gate, rows M to 2M - 1 the up projection.
          const G4Vector out =
              mlp(w.matrix(p + "experts.gate_up_proj", e, 0, M), w.matrix(p + "experts.gate_up_proj", e, M, M),
                  w.matrix(p + "experts.down_proj", e), expertInput);
          for (std::int64_t o = 0; o < H; ++o) mixed[o] += weight * out[o];
        }
        fed = g4Add(fed, g4Norm(mixed, norm("post_feedforward_layernorm_2"), eps));
      }
      G4Vector out = g4Add(h[t], g4Norm(fed, norm("post_feedforward_layernorm"), eps));
      if (P > 0) {
        G4Vector gated = g4Linear(w.matrix(p + "per_layer_input_gate.weight"), out);
        // The layer's own block of per-layer input takes the place of the up projection here,
        // scaling the gate entry by entry.
        for (std::int64_t k = 0; k < P; ++k) gated[k] = g4Gelu(gated[k]) * perLayer[t][static_cast<std::size_t>(i)][k];
        out = g4Add(out, g4Norm(g4Linear(w.matrix(p + "per_layer_projection.weight"), gated),
                                norm("post_per_layer_input_norm"), eps));
      }
      // Scales the whole output, including the residual, and not just what this layer added.
      for (double& v : out) v *= scalar[0];
      x[t] = out;
    }
  }

  const G4Matrix head = tied ? embedding : w.matrix("lm_head.weight");
  std::vector<std::vector<double>> logits;
  for (std::size_t t = 0; t < L; ++t) {
    G4Vector row = g4Linear(head, g4Norm(x[t], &w.vector("model.norm.weight"), eps));
    // Keeps each logit within cap in size while leaving small ones almost unchanged: with a cap of
    // 30, a raw 30 becomes about 22.8.
    for (double& v : row) v = std::tanh(v / cap) * cap;
    logits.push_back(row);
  }
  return logits;
}

}  // namespace LMTextTesting
