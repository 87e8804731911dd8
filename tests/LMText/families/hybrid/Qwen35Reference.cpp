/*
 * Runs a prompt through the network one layer at a time and returns the logits of every token with
 * the smallest router gap seen. The settings are read first because they decide the tensor names,
 * the head layout and which layers attend, recur or route to experts. Within a layer, the
 * normalised hidden rows go through attention or the delta rule, the result is added back, and the
 * feed-forward part then reads the updated rows. The hidden matrix is the sole activation that
 * passes from one layer to the next; recurrent state and attention keys are rebuilt inside each
 * layer.
 */
#include "Qwen35Reference.hpp"

#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;

// RMS norm with an optional weight (empty: none) and a multiplier offset.
Vector q35RMSNorm(const Vector& x, const Vector& w, double eps, double offset = 0) {
  double squares = 0;
  for (double v : x) squares += v * v;
  // Because eps is added under the root, an all-zero vector yields zeros instead of a division by
  // zero.
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
  Vector out(x.size());
  // The offset applies only when a weight is given: a stored 0.1 with offset 1 multiplies by 1.1,
  // while an empty weight multiplies by 1.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * (w.empty() ? 1.0 : w[i] + offset);
  return out;
}

// Above 20 the exact value exceeds v by less than 3e-9, and returning v directly keeps exp from
// overflowing for large inputs.
double q35Softplus(double v) { return v > 20 ? v : std::log1p(std::exp(v)); }

// Copies count values; the caller must keep begin + count within the vector, as nothing checks it.
Vector q35Slice(const Vector& v, std::size_t begin, std::size_t count) {
  return Vector(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

}  // namespace

// Token ids index the embedding rows directly, so each must lie between 0 and the vocabulary size
// minus 1.
Qwen35ReferencePass qwen35ReferencePass(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens) {
  std::ifstream configFile(folder / "config.json");
  const auto root = nlohmann::json::parse(configFile);
  const ReferenceWeights w(folder, root);
  const bool nested = root.contains("text_config");
  // This is a reference into root, not a copy, so root has to stay alive and unchanged for the
  // whole pass.
  const auto& c = nested ? root.at("text_config") : root;
  const std::string base = nested ? "model.language_model." : "model.";
  // Qwen3-Next: combined input projections, top-level rotary keys, experts
  // chosen per layer, per-expert checkpoint tensors.
  const bool next = root.value("model_type", std::string()) == "qwen3_next";

  const auto H = c.at("hidden_size").get<std::size_t>();
  const auto layers = c.at("num_hidden_layers").get<std::size_t>();
  const auto Hq = c.at("num_attention_heads").get<std::size_t>(), Hkv = c.at("num_key_value_heads").get<std::size_t>();
  // The contains test must come first: indexing a const JSON object with an absent key is
  // undefined, unlike at(), which throws.
  const auto Dh = c.contains("head_dim") ? c["head_dim"].get<std::size_t>() : H / Hq;
  const auto Hk = c.at("linear_num_key_heads").get<std::size_t>(),
             Hv = c.at("linear_num_value_heads").get<std::size_t>();
  const auto Dk = c.at("linear_key_head_dim").get<std::size_t>(), Dv = c.at("linear_value_head_dim").get<std::size_t>();
  const auto K = c.at("linear_conv_kernel_dim").get<std::size_t>();
  const auto interval = c.at("full_attention_interval").get<std::size_t>();
  const double eps = c.value("rms_norm_eps", 1e-6);
  const auto& rope = next ? c : c.at("rope_parameters");
  const double theta = next ? c.value("rope_theta", 1e6) : rope.at("rope_theta").get<double>();
  const double factor = next ? c.value("partial_rotary_factor", 1.0) : rope.at("partial_rotary_factor").get<double>();
  // The product is truncated: a head size of 24 with factor 0.5 rotates 12 features. The lower
  // bound of 1 keeps the later division by rotary valid, and with rotary 1 no pair is turned.
  const auto rotary = std::max<std::size_t>(1, static_cast<std::size_t>(factor * static_cast<double>(Dh)));
  const auto experts = c.value("num_experts", std::size_t{0});
  const auto topK = c.value("num_experts_per_tok", std::size_t{0});
  // When the key is absent, Qwen3.5 renormalises the chosen expert weights and Qwen3-Next does
  // not.
  const bool normTopK = c.value("norm_topk_prob", !next);
  const auto sparseStep = c.value("decoder_sparse_step", std::size_t{1});
  const auto denseLayers = c.value("mlp_only_layers", std::vector<std::size_t>{});
  // Layers count from 0, so a sparse step of 2 puts experts in layers 1, 3, 5 and so on, except
  // those listed as dense. Outside Qwen3-Next, having experts at all makes every layer sparse.
  auto sparseLayer = [&](std::size_t layer) {
    if (!next) return experts > 0;
    return experts > 0 && std::find(denseLayers.begin(), denseLayers.end(), layer) == denseLayers.end() &&
           (layer + 1) % sparseStep == 0;
  };
  const bool tied = c.value("tie_word_embeddings", false);

  // The published checkpoint stores the listed norm weights minus 1 (the
  // network multiplies by 1 + w) and its convolution as [C, 1, K]; a
  // Qwen3-Next checkpoint is published when its layer 0 holds per-expert
  // tensors.
  bool published = next && w.has("model.layers.0.mlp.experts.0.up_proj.weight");
  // Full-attention layers have no convolution tensor, hence the has() test. A last dimension other
  // than 1 is the kernel length of the [C, 1, K] form and settles the question for the whole
  // checkpoint.
  for (std::size_t i = 0; i < layers && !published && !next; ++i) {
    const std::string name = base + "layers." + std::to_string(i) + ".linear_attn.conv1d.weight";
    if (w.has(name)) published = w.tensor(name).shape.back() != 1;
  }
  const double shift = published ? 1.0 : 0.0;

  const std::size_t T = tokens.size();
  // With one key head of 32 and two value heads of 8, keyDim is 32, valueDim 16 and convDim 2 * 32
  // + 16 = 80.
  const std::size_t keyDim = Hk * Dk, valueDim = Hv * Dv, convDim = 2 * keyDim + valueDim;
  const Matrix embedding = w.matrix(base + "embed_tokens");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) h[t] = embedding[static_cast<std::size_t>(tokens[t])];

  Qwen35ReferencePass pass;
  // Starting at infinity lets std::min take the first real gap; the value stays infinite if no
  // layer has to leave an expert out.
  pass.smallestRouterMargin = std::numeric_limits<double>::infinity();
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::string p = base + "layers." + std::to_string(layer) + ".";
    Matrix x(T);
    for (std::size_t t = 0; t < T; ++t) x[t] = q35RMSNorm(h[t], w.flat(p + "input_layernorm.weight"), eps, shift);
    Matrix mixed(T);
    // With an interval of 4, layers 3, 7, 11 attend and the others use the delta rule. The
    // interval must not be 0.
    if ((layer + 1) % interval == 0) {
      // Gated attention: per head Dh queries then Dh gate values; per-head
      // norms; the first `rotary` features rotated (pairs i, i + rotary/2).
      const std::string a = p + "self_attn.";
      const Matrix wq = w.matrix(a + "q_proj"), wk = w.matrix(a + "k_proj"), wv = w.matrix(a + "v_proj"),
                   wo = w.matrix(a + "o_proj");
      const Vector& qNorm = w.flat(a + "q_norm.weight");
      const Vector& kNorm = w.flat(a + "k_norm.weight");
      // Pair i turns by position * theta^(-2i / rotary), so pair 0 turns by a full radian per
      // token and later pairs more slowly. Features from index rotary onwards keep their values.
      auto rotate = [&](Vector& v, double position) {
        const std::size_t half = rotary / 2;
        for (std::size_t i = 0; i < half; ++i) {
          const double angle = position * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(rotary));
          const double x1 = v[i], x2 = v[i + half];
          v[i] = x1 * std::cos(angle) - x2 * std::sin(angle);
          v[i + half] = x1 * std::sin(angle) + x2 * std::cos(angle);
        }
      };
      std::vector<Matrix> q(T, Matrix(Hq)), gate(T, Matrix(Hq)), key(T, Matrix(Hkv)), value(T, Matrix(Hkv));
      for (std::size_t t = 0; t < T; ++t) {
        const Vector qg = linear(x[t], wq), kt = linear(x[t], wk), vt = linear(x[t], wv);
        for (std::size_t n = 0; n < Hq; ++n) {
          // The norm comes before the rotation: its weights differ per feature, so swapping the
          // two steps would change the result. One weight vector serves all query heads.
          q[t][n] = q35RMSNorm(q35Slice(qg, 2 * n * Dh, Dh), qNorm, eps, shift);
          gate[t][n] = q35Slice(qg, 2 * n * Dh + Dh, Dh);
          rotate(q[t][n], static_cast<double>(t));
        }
        for (std::size_t n = 0; n < Hkv; ++n) {
          key[t][n] = q35RMSNorm(q35Slice(kt, n * Dh, Dh), kNorm, eps, shift);
          rotate(key[t][n], static_cast<double>(t));
          value[t][n] = q35Slice(vt, n * Dh, Dh);
        }
      }
      const double scale = 1.0 / std::sqrt(static_cast<double>(Dh));
      for (std::size_t t = 0; t < T; ++t) {
        Vector joined;
        for (std::size_t n = 0; n < Hq; ++n) {
          // Query heads share key heads in groups: with 4 query and 2 key heads, queries 0 and 1
          // read key head 0, queries 2 and 3 read key head 1. Hq must be a multiple of Hkv.
          const std::size_t g = n / (Hq / Hkv);
          Vector scores(t + 1);
          // Stopping at s = t makes the attention causal, so no mask is needed.
          for (std::size_t s = 0; s <= t; ++s)
            scores[s] = scale * std::inner_product(q[t][n].begin(), q[t][n].end(), key[s][g].begin(), 0.0);
          // Subtracting the largest score makes the biggest exponential 1, which prevents overflow
          // and leaves the softmax ratios unchanged.
          const double top = *std::max_element(scores.begin(), scores.end());
          double total = 0;
          for (double& v : scores) total += (v = std::exp(v - top));
          Vector out(Dh, 0.0);
          for (std::size_t s = 0; s <= t; ++s)
            for (std::size_t d = 0; d < Dh; ++d) out[d] += scores[s] / total * value[s][g][d];
          // The gate scales the attended values feature by feature before the output projection
          // mixes the heads.
          for (std::size_t d = 0; d < Dh; ++d) joined.push_back(out[d] * sigmoid(gate[t][n][d]));
        }
        mixed[t] = linear(joined, wo);
      }
    } else {
      // Gated delta-net: the causal depthwise convolution over the K - 1
      // earlier inputs (zeros before the first), SiLU, normalised queries and
      // keys, then the delta rule one step at a time from a zero state.
      const std::string a = p + "linear_attn.";
      const Matrix wout = w.matrix(a + "out_proj");
      // A dimension of size 1 does not alter the flat order, so ch * K + j finds the same tap in
      // either form.
      const Vector& taps = w.flat(a + "conv1d.weight");  // [C][K] in both layouts
      const Vector& aLog = w.flat(a + "A_log");
      const Vector& dtBias = w.flat(a + "dt_bias");
      const Vector& gateNorm = w.flat(a + "norm.weight");
      // Per token: the convolution input (queries, keys, values of all
      // heads in turn), the output gate z and the b and a values per value
      // head.
      Matrix projected(T), zs(T), bs(T), as(T);
      if (next) {
        // Per key head n: Dk query, Dk key, r·Dv value and r·Dv gate rows,
        // and r b-rows then r a-rows; value head n·r + j.
        const Matrix wqkvz = w.matrix(a + "in_proj_qkvz"), wba = w.matrix(a + "in_proj_ba");
        // With Hk = 2, Hv = 4, Dk = 3 and Dv = 5, r is 2 and width is 6 + 20 = 26, so the rows of
        // key head 1 begin at 26.
        const std::size_t r = Hv / Hk, width = 2 * Dk + 2 * r * Dv;
        for (std::size_t t = 0; t < T; ++t) {
          const Vector all = linear(x[t], wqkvz), ba = linear(x[t], wba);
          // Queries, keys and values are gathered apart so that projected ends up in the order all
          // queries, all keys, all values, which the slices after the convolution rely on.
          Vector qs, ks, vs;
          for (std::size_t n = 0; n < Hk; ++n) {
            const Vector qn = q35Slice(all, n * width, Dk), kn = q35Slice(all, n * width + Dk, Dk),
                         vn = q35Slice(all, n * width + 2 * Dk, r * Dv),
                         zn = q35Slice(all, n * width + 2 * Dk + r * Dv, r * Dv);
            qs.insert(qs.end(), qn.begin(), qn.end());
            ks.insert(ks.end(), kn.begin(), kn.end());
            vs.insert(vs.end(), vn.begin(), vn.end());
            zs[t].insert(zs[t].end(), zn.begin(), zn.end());
            for (std::size_t j = 0; j < r; ++j) {
              // With r = 2, key head 1 takes its b values from rows 4 and 5 and its a values from
              // rows 6 and 7.
              bs[t].push_back(ba[n * 2 * r + j]);
              as[t].push_back(ba[n * 2 * r + r + j]);
            }
          }
          projected[t] = qs;
          projected[t].insert(projected[t].end(), ks.begin(), ks.end());
          projected[t].insert(projected[t].end(), vs.begin(), vs.end());
        }
      } else {
        const Matrix wqkv = w.matrix(a + "in_proj_qkv"), wz = w.matrix(a + "in_proj_z"), wb = w.matrix(a + "in_proj_b"),
                     wa = w.matrix(a + "in_proj_a");
        for (std::size_t t = 0; t < T; ++t) {
          projected[t] = linear(x[t], wqkv);
          zs[t] = linear(x[t], wz);
          bs[t] = linear(x[t], wb);
          as[t] = linear(x[t], wa);
        }
      }
      // One Dv by Dk matrix per value head, carried from token to token, so the loop below must
      // run in prompt order.
      std::vector<Matrix> state(Hv, Matrix(Dv, Vector(Dk, 0.0)));
      for (std::size_t t = 0; t < T; ++t) {
        Vector conv(convDim, 0.0);
        for (std::size_t ch = 0; ch < convDim; ++ch) {
          double sum = 0;
          for (std::size_t j = 0; j < K; ++j) {
            // The last tap meets the current token: for K = 4 and t = 1, taps 3 and 2 read tokens
            // 1 and 0, and taps 1 and 0 fall before the prompt. The index is signed so that this
            // shows as a negative number.
            const std::ptrdiff_t source = static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(K - 1 - j);
            if (source >= 0) sum += taps[ch * K + j] * projected[static_cast<std::size_t>(source)][ch];
          }
          conv[ch] = silu(sum);
        }
        const Vector &z = zs[t], &b = bs[t], &av = as[t];
        Matrix qh(Hk), kh(Hk);
        for (std::size_t n = 0; n < Hk; ++n) {
          qh[n] = q35RMSNorm(q35Slice(conv, n * Dk, Dk), {}, 1e-6);
          kh[n] = q35RMSNorm(q35Slice(conv, keyDim + n * Dk, Dk), {}, 1e-6);
          // RMS normalisation leaves a length near sqrt(Dk), so this division gives queries a
          // length near 1 / sqrt(Dk), and the next gives keys a length near 1.
          for (double& v : qh[n]) v /= static_cast<double>(Dk);
          for (double& v : kh[n]) v /= std::sqrt(static_cast<double>(Dk));
        }
        Vector out;
        for (std::size_t hv = 0; hv < Hv; ++hv) {
          const std::size_t hk = hv / (Hv / Hk);
          const Vector v = q35Slice(conv, 2 * keyDim + hv * Dv, Dv);
          const double beta = sigmoid(b[hv]);
          // The factor lies between 0 and 1. With aLog 0 and av + dtBias 0, softplus is ln 2 and
          // the state is halved.
          const double decay = std::exp(-std::exp(aLog[hv]) * q35Softplus(av[hv] + dtBias[hv]));
          Matrix& S = state[hv];
          Vector y(Dv, 0.0);
          for (std::size_t i = 0; i < Dv; ++i) {
            // Forgetting comes first, so the recall below is measured against the decayed state.
            for (double& s : S[i]) s *= decay;
            const double memory = std::inner_product(S[i].begin(), S[i].end(), kh[hk].begin(), 0.0);
            // As the key has nearly unit length, writing delta moves the recalled value towards v
            // by the share beta: memory 0.2, v 1 and beta 0.5 give delta 0.4 and a new recall of
            // about 0.6.
            const double delta = (v[i] - memory) * beta;
            for (std::size_t j = 0; j < Dk; ++j) S[i][j] += delta * kh[hk][j];
            // Reading after the write lets a token see its own contribution.
            y[i] = std::inner_product(S[i].begin(), S[i].end(), qh[hk].begin(), 0.0);
          }
          // No shift is passed here: this weight is used as stored in both checkpoint forms.
          const Vector normed = q35RMSNorm(y, gateNorm, eps);
          for (std::size_t i = 0; i < Dv; ++i) out.push_back(normed[i] * silu(z[hv * Dv + i]));
        }
        mixed[t] = linear(out, wout);
      }
    }
    // The rows are updated after all tokens are mixed.
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += mixed[t][i];

    const std::string m = p + "mlp.";
    auto glu = [&](const Vector& in, const Matrix& gateW, const Matrix& upW, const Matrix& downW) {
      const Vector g = linear(in, gateW), u = linear(in, upW);
      Vector product(g.size());
      for (std::size_t i = 0; i < g.size(); ++i) product[i] = silu(g[i]) * u[i];
      return linear(product, downW);
    };
    if (!sparseLayer(layer)) {
      const Matrix gateW = w.matrix(m + "gate_proj"), upW = w.matrix(m + "up_proj"), downW = w.matrix(m + "down_proj");
      for (std::size_t t = 0; t < T; ++t) {
        // The norm reads h after the mixer's result was added, so this step cannot be moved ahead
        // of that addition.
        const Vector y =
            glu(q35RMSNorm(h[t], w.flat(p + "post_attention_layernorm.weight"), eps, shift), gateW, upW, downW);
        for (std::size_t i = 0; i < H; ++i) h[t][i] += y[i];
      }
      continue;
    }
    const bool fused = w.has(m + "experts.gate_up_proj");
    const bool perExpert = w.has(m + "experts.0.up_proj.weight");
    std::vector<Matrix> gates(experts), ups(experts), downs(experts);
    for (std::size_t e = 0; e < experts; ++e) {
      const auto ee = static_cast<std::int64_t>(e);
      if (fused) {
        const std::int64_t I = w.tensor(m + "experts.gate_up_proj").shape[1] / 2;
        gates[e] = w.matrix(m + "experts.gate_up_proj", ee, 0, I);
        ups[e] = w.matrix(m + "experts.gate_up_proj", ee, I, I);
        downs[e] = w.matrix(m + "experts.down_proj", ee);
      } else if (perExpert) {
        const std::string x = m + "experts." + std::to_string(e) + ".";
        gates[e] = w.matrix(x + "gate_proj");
        ups[e] = w.matrix(x + "up_proj");
        downs[e] = w.matrix(x + "down_proj");
      } else {
        gates[e] = w.matrix(m + "switch_mlp.gate_proj", ee);
        ups[e] = w.matrix(m + "switch_mlp.up_proj", ee);
        downs[e] = w.matrix(m + "switch_mlp.down_proj", ee);
      }
    }
    const Matrix router = w.matrix(m + "gate"), sharedGate = w.matrix(m + "shared_expert_gate");
    const Matrix sg = w.matrix(m + "shared_expert.gate_proj"), su = w.matrix(m + "shared_expert.up_proj"),
                 sd = w.matrix(m + "shared_expert.down_proj");
    for (std::size_t t = 0; t < T; ++t) {
      const Vector in = q35RMSNorm(h[t], w.flat(p + "post_attention_layernorm.weight"), eps, shift);
      Vector logits = linear(in, router);
      const double top = *std::max_element(logits.begin(), logits.end());
      double total = 0;
      for (double& v : logits) total += (v = std::exp(v - top));
      for (double& v : logits) v /= total;
      std::vector<std::size_t> order(experts);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return logits[i] > logits[j]; });
      // The shared softmax divisor cancels in the ratio, so its log is the plain logit difference:
      // logits 3, 2 and 1.5 with topK 2 give 0.5. With topK equal to experts there is no next
      // entry to read.
      if (topK < experts)
        pass.smallestRouterMargin =
            std::min(pass.smallestRouterMargin, std::log(logits[order[topK - 1]] / logits[order[topK]]));
      double chosen = 0;
      for (std::size_t s = 0; s < topK; ++s) chosen += logits[order[s]];
      Vector y(H, 0.0);
      for (std::size_t s = 0; s < topK; ++s) {
        const std::size_t e = order[s];
        // Renormalising makes the chosen weights sum to 1: 0.5 and 0.3 become 0.625 and 0.375.
        const double weight = normTopK ? logits[e] / chosen : logits[e];
        const Vector out = glu(in, gates[e], ups[e], downs[e]);
        for (std::size_t i = 0; i < H; ++i) y[i] += weight * out[i];
      }
      // The shared expert runs for every token, whichever experts were routed, scaled by a single
      // sigmoid value.
      const double gateValue = sigmoid(linear(in, sharedGate)[0]);
      const Vector shared = glu(in, sg, su, sd);
      for (std::size_t i = 0; i < H; ++i) h[t][i] += y[i] + gateValue * shared[i];
    }
  }

  // With tied embeddings the token rows double as output rows, so a logit is the product of the
  // final hidden vector and that token's embedding.
  const Matrix head = tied ? embedding : w.matrix("lm_head");
  for (std::size_t t = 0; t < T; ++t)
    pass.logits.push_back(linear(q35RMSNorm(h[t], w.flat(base + "norm.weight"), eps, shift), head));
  return pass;
}

}  // namespace LMTextTesting
