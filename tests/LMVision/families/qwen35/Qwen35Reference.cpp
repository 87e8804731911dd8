/*
 * Computes the logits of one token sequence with plain loops over doubles, without caches or
 * tensor operations, as a yardstick for the model. Token embeddings are read first, picture
 * placeholders are overwritten with the rows of the reference tower, and each token gets a time,
 * height and width position. The layers then run in order over the whole sequence, each mixing
 * tokens by gated attention or a delta net before its feed-forward part. Weights are looked up by
 * the model's own parameter names, so a renamed parameter stops the run with an error.
 */
#include "Qwen35Reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace VisionTesting {

namespace {

using Vec = std::vector<double>;

// Throws with the key instead of yielding an empty vector, which would turn a misspelt name into
// wrong numbers. The reference points into the map, so the map has to outlive it.
const Vec& weight(const Qwen3Weights& weights, const std::string& key) {
  const auto it = weights.find(key);
  if (it == weights.end()) throw std::runtime_error("reference: no weight " + key);
  return it->second;
}

// y = W x for W [out][in] row-major, starting at row `from` of a stacked
// matrix when given.
Vec product(const Vec& W, const Vec& x, std::size_t from = 0, std::size_t rows = 0) {
  // Without a row count the height follows from the sizes. For stacked experts the count must be
  // passed, or the rows of all experts would come out as one long result.
  const std::size_t in = x.size(), out = rows ? rows : W.size() / in;
  Vec y(out, 0.0);
  for (std::size_t o = 0; o < out; ++o)
    for (std::size_t i = 0; i < in; ++i) y[o] += W[(from + o) * in + i] * x[i];
  return y;
}

// Multiplies by the weight alone; no bias is looked up or added.
Vec dense(const Qwen3Weights& weights, const std::string& name, const Vec& x) {
  return product(weight(weights, name + ".weight"), x);
}

// Divides by the root mean square, without subtracting a mean, then applies the gain if there is
// one. For {3, 4} the mean square is 12.5, so the result is about {0.85, 1.13}. The eps sits under
// the root and keeps an all-zero input finite.
Vec norm(const Vec& x, const Vec* g, double eps) {
  double ms = 0;
  for (double v : x) ms += v * v;
  ms /= static_cast<double>(x.size());
  Vec y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / std::sqrt(ms + eps) * (g ? (*g)[i] : 1.0);
  return y;
}

Vec part(const Vec& x, std::size_t from, std::size_t count) { return Vec(x.begin() + from, x.begin() + from + count); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
double softplus(double x) { return std::log1p(std::exp(x)); }

// Gate and up hold `width` rows per expert while down holds x.size() rows per expert, hence the
// two different strides. With width 3, expert 2 starts at row 6 of gate and up. A plain layer is
// simply expert 0.
Vec glu(const Vec& x, const Vec& gate, const Vec& up, const Vec& down, std::size_t width, std::size_t expert = 0) {
  const Vec g = product(gate, x, expert * width, width), u = product(up, x, expert * width, width);
  Vec mid(width);
  for (std::size_t i = 0; i < width; ++i) mid[i] = silu(g[i]) * u[i];
  return product(down, mid, expert * x.size(), x.size());
}

}  // namespace

Rows qwen35ReferenceLogits(const Qwen3TowerShape& tower, const Qwen35TextShape& t, const Qwen3Weights& weights,
                           const std::vector<std::int64_t>& tokens, const Rows& rows,
                           const std::vector<Qwen3Grid>& grids) {
  const std::size_t D = static_cast<std::size_t>(t.hidden), L = tokens.size();
  const std::string lm = "language_model.model.";
  const Vec& embed = weight(weights, lm + "embed_tokens.weight");
  Rows h;
  std::vector<std::size_t> visual;
  for (std::size_t i = 0; i < L; ++i) {
    h.emplace_back(embed.begin() + tokens[i] * t.hidden, embed.begin() + (tokens[i] + 1) * t.hidden);
    if (tokens[i] == t.imageToken || tokens[i] == t.videoToken) visual.push_back(i);
  }
  if (!grids.empty()) {
    const Qwen3TowerResult vision = qwen3ReferenceTower(tower, weights, rows, grids, "vision_tower.");
    // The k-th tower row replaces the k-th placeholder, so the counts must match exactly; a
    // difference would shift or lose picture content.
    if (vision.hidden.size() != visual.size()) throw std::runtime_error("reference: placeholders and rows differ");
    for (std::size_t k = 0; k < visual.size(); ++k) h[visual[k]] = vision.hidden[k];
  }

  // Positions: text advances all streams; a picture spreads over its merged
  // grid, and the text after it continues past its largest position.
  std::vector<std::array<std::int64_t, 3>> pos;
  std::size_t grid = 0;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < L;) {
    if (tokens[i] == t.imageToken && grid < grids.size()) {
      const Qwen3Grid& g = grids[grid++];
      const std::int64_t gh = g.h / tower.merge, gw = g.w / tower.merge;
      std::int64_t largest = next;
      for (std::int64_t f = 0; f < g.t; ++f)
        for (std::int64_t r = 0; r < gh; ++r)
          for (std::int64_t c = 0; c < gw; ++c) {
            pos.push_back({next + f, next + r, next + c});
            largest = std::max({largest, next + f, next + r, next + c});
          }
      // Steps over the whole run of placeholders at once, which assumes they stand together in the
      // prompt. A 10 x 20 grid with merge 2 takes up 5 * 10 = 50 tokens, while the next text
      // position moves on by just 10.
      i += static_cast<std::size_t>(g.t * gh * gw);
      next = largest + 1;
    } else {
      pos.push_back({next, next, next});
      ++next;
      ++i;
    }
  }
  // Frequency k of the rotated channels follows height for k = 1, 4, ...
  // below 3 · section[1], width for k = 2, 5, ... below 3 · section[2], time
  // otherwise.
  const std::int64_t half = t.rotary / 2;
  // Zero means the time stream. With 8 rotated channels there are 4 frequencies, and sections of
  // at least 1 give the axes 0, 1, 2, 0.
  std::vector<int> axisOf(static_cast<std::size_t>(half), 0);
  for (std::int64_t k = 1; k < std::min(half, 3 * t.mropeSection[1]); k += 3) axisOf[k] = 1;
  for (std::int64_t k = 2; k < std::min(half, 3 * t.mropeSection[2]); k += 3) axisOf[k] = 2;
  // Rotates channel k together with channel k + half by the position of token i. Channels from
  // t.rotary upwards are left as they are, so a head is rotated only in part.
  auto turn = [&](Vec& v, std::size_t i) {
    for (std::int64_t k = 0; k < half; ++k) {
      const double angle =
          static_cast<double>(pos[i][axisOf[k]]) * std::pow(t.ropeTheta, -2.0 * static_cast<double>(k) / t.rotary);
      const double x1 = v[k], x2 = v[k + half];
      v[k] = x1 * std::cos(angle) - x2 * std::sin(angle);
      v[k + half] = x1 * std::sin(angle) + x2 * std::cos(angle);
    }
  };

  const std::size_t hd = static_cast<std::size_t>(t.headDim), Hq = t.heads, Hkv = t.kvHeads;
  const std::size_t Hk = t.keyHeads, Hv = t.valueHeads, Dk = t.keyHeadDim, Dv = t.valueHeadDim;
  const std::size_t K = t.convKernel, keyDim = Hk * Dk, convDim = 2 * keyDim + Hv * Dv;
  for (std::int64_t layer = 0; layer < t.layers; ++layer) {
    const std::string p = lm + "layers." + std::to_string(layer) + ".";
    Rows x(L);
    for (std::size_t i = 0; i < L; ++i) x[i] = norm(h[i], &weight(weights, p + "input_layernorm.weight"), t.eps);
    Rows mixed(L);
    // With an interval of 2, layers 1 and 3 use attention and layers 0 and 2 the delta net.
    if ((layer + 1) % t.interval == 0) {
      const std::string a = p + "self_attn.";
      std::vector<Rows> q(L, Rows(Hq)), gate(L, Rows(Hq)), k(L, Rows(Hkv)), v(L, Rows(Hkv));
      for (std::size_t i = 0; i < L; ++i) {
        const Vec qg = dense(weights, a + "q_proj", x[i]), ka = dense(weights, a + "k_proj", x[i]),
                  va = dense(weights, a + "v_proj", x[i]);
        for (std::size_t n = 0; n < Hq; ++n) {
          // The query projection is twice as wide as the heads and is interleaved by head: for
          // 16-wide heads, head 1 has its query in 32 to 47 and its gate in 48 to 63. The norm
          // comes before the rotation, and the gate gets neither.
          q[i][n] = norm(part(qg, 2 * n * hd, hd), &weight(weights, a + "q_norm.weight"), t.eps);
          gate[i][n] = part(qg, 2 * n * hd + hd, hd);
          turn(q[i][n], i);
        }
        for (std::size_t n = 0; n < Hkv; ++n) {
          k[i][n] = norm(part(ka, n * hd, hd), &weight(weights, a + "k_norm.weight"), t.eps);
          turn(k[i][n], i);
          v[i][n] = part(va, n * hd, hd);
        }
      }
      for (std::size_t i = 0; i < L; ++i) {
        Vec joined;
        for (std::size_t n = 0; n < Hq; ++n) {
          // Several query heads share one key and value head: with 4 and 2, heads 0 and 1 read
          // group 0. The division needs Hq to be a multiple of Hkv.
          const std::size_t g = n / (Hq / Hkv);
          // Scores cover tokens 0 to i, which makes the attention causal without a mask.
          Vec scores(i + 1);
          for (std::size_t s = 0; s <= i; ++s)
            scores[s] = std::inner_product(q[i][n].begin(), q[i][n].end(), k[s][g].begin(), 0.0) /
                        std::sqrt(static_cast<double>(hd));
          // Subtracting the largest score leaves the softmax unchanged and keeps the exponentials
          // at or below 1.
          const double top = *std::max_element(scores.begin(), scores.end());
          double total = 0;
          for (double& e : scores) total += (e = std::exp(e - top));
          for (std::size_t d = 0; d < hd; ++d) {
            double o = 0;
            for (std::size_t s = 0; s <= i; ++s) o += scores[s] / total * v[s][g][d];
            joined.push_back(o * sigmoid(gate[i][n][d]));
          }
        }
        mixed[i] = dense(weights, a + "o_proj", joined);
      }
    } else {
      const std::string a = p + "linear_attn.";
      const Vec& taps = weight(weights, a + "conv1d.weight");  // [C][K]
      const Vec& aLog = weight(weights, a + "A_log");
      const Vec& dtBias = weight(weights, a + "dt_bias");
      Rows projected(L);
      for (std::size_t i = 0; i < L; ++i) projected[i] = dense(weights, a + "in_proj_qkv", x[i]);
      // One Dv x Dk matrix per value head, zero at the start of the sequence and carried from
      // token to token, so the loop over i must run in order.
      std::vector<Rows> state(Hv, Rows(Dv, Vec(Dk, 0.0)));
      for (std::size_t i = 0; i < L; ++i) {
        Vec conv(convDim);
        for (std::size_t c = 0; c < convDim; ++c) {
          double sum = 0;
          // The last tap falls on token i itself and earlier taps look back, with nothing before
          // the start. For K = 4 and i = 1, taps 2 and 3 meet tokens 0 and 1. The test is written
          // as a sum because the unsigned index would wrap below zero.
          for (std::size_t j = 0; j < K; ++j)
            if (i + j + 1 >= K) sum += taps[c * K + j] * projected[i + j + 1 - K][c];
          conv[c] = silu(sum);
        }
        const Vec z = dense(weights, a + "in_proj_z", x[i]), b = dense(weights, a + "in_proj_b", x[i]),
                  av = dense(weights, a + "in_proj_a", x[i]);
        Rows qh(Hk), kh(Hk);
        for (std::size_t n = 0; n < Hk; ++n) {
          qh[n] = norm(part(conv, n * Dk, Dk), nullptr, 1e-6);
          kh[n] = norm(part(conv, keyDim + n * Dk, Dk), nullptr, 1e-6);
          // After the norm a vector has a length of about sqrt(Dk). Dividing the key by sqrt(Dk)
          // brings it to about 1, and dividing the query by Dk brings it to about 1 / sqrt(Dk).
          for (double& e : qh[n]) e /= static_cast<double>(Dk);
          for (double& e : kh[n]) e /= std::sqrt(static_cast<double>(Dk));
        }
        Vec out;
        for (std::size_t hv = 0; hv < Hv; ++hv) {
          const std::size_t hk = hv / (Hv / Hk);
          const Vec value = part(conv, 2 * keyDim + hv * Dv, Dv);
          // Both factors lie between 0 and 1. With aLog at 0 and av + dtBias at 0, softplus gives
          // ln 2 and the decay is 0.5, so half of the state is kept.
          const double beta = sigmoid(b[hv]), decay = std::exp(-std::exp(aLog[hv]) * softplus(av[hv] + dtBias[hv]));
          Vec y(Dv);
          for (std::size_t r = 0; r < Dv; ++r) {
            Vec& S = state[hv][r];
            // The order counts: decay first, then compare with what the state already returns for
            // this key, then correct it, and read with the query last so that the token sees its
            // own update. With a unit key, a stored 2, a value of 5 and beta 0.5, the correction
            // is 1.5 and the key then returns 3.5.
            for (double& s : S) s *= decay;
            const double delta = (value[r] - std::inner_product(S.begin(), S.end(), kh[hk].begin(), 0.0)) * beta;
            for (std::size_t c = 0; c < Dk; ++c) S[c] += delta * kh[hk][c];
            y[r] = std::inner_product(S.begin(), S.end(), qh[hk].begin(), 0.0);
          }
          const Vec normed = norm(y, &weight(weights, a + "norm.weight"), t.eps);
          for (std::size_t r = 0; r < Dv; ++r) out.push_back(normed[r] * silu(z[hv * Dv + r]));
        }
        mixed[i] = dense(weights, a + "out_proj", out);
      }
    }
    const std::string m = p + "mlp.";
    for (std::size_t i = 0; i < L; ++i) {
      // The mixer's output is added before the second norm, so the feed-forward part sees the
      // updated token.
      for (std::size_t c = 0; c < D; ++c) h[i][c] += mixed[i][c];
      const Vec y = norm(h[i], &weight(weights, p + "post_attention_layernorm.weight"), t.eps);
      Vec f(D, 0.0);
      if (t.experts == 0) {
        f = glu(y, weight(weights, m + "gate_proj.weight"), weight(weights, m + "up_proj.weight"),
                weight(weights, m + "down_proj.weight"), static_cast<std::size_t>(t.intermediate));
      } else {
        Vec logits = dense(weights, m + "gate", y);
        const double top = *std::max_element(logits.begin(), logits.end());
        double total = 0;
        for (double& e : logits) total += (e = std::exp(e - top));
        for (double& e : logits) e /= total;
        std::vector<std::size_t> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        // Experts in falling order of probability; the first expertsPerToken of them are run.
        std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return logits[l] > logits[r]; });
        double chosen = 0;
        for (std::int64_t j = 0; j < t.expertsPerToken; ++j) chosen += logits[order[j]];
        const std::size_t width = weight(weights, m + "switch_mlp.gate_proj.weight").size() / t.experts / D;
        for (std::int64_t j = 0; j < t.expertsPerToken; ++j) {
          // With normTopK the chosen probabilities are scaled to sum to 1: 0.5 and 0.25 become 2/3
          // and 1/3. Otherwise they keep their share of the softmax over all experts.
          const double share = logits[order[j]] / (t.normTopK ? chosen : 1.0);
          const Vec e = glu(y, weight(weights, m + "switch_mlp.gate_proj.weight"),
                            weight(weights, m + "switch_mlp.up_proj.weight"),
                            weight(weights, m + "switch_mlp.down_proj.weight"), width, order[j]);
          for (std::size_t c = 0; c < D; ++c) f[c] += share * e[c];
        }
        const std::size_t sharedWidth = weight(weights, m + "shared_expert.gate_proj.weight").size() / D;
        const Vec s = glu(y, weight(weights, m + "shared_expert.gate_proj.weight"),
                          weight(weights, m + "shared_expert.up_proj.weight"),
                          weight(weights, m + "shared_expert.down_proj.weight"), sharedWidth);
        // The shared expert runs for each token whatever the routing chose, scaled by a single
        // gate value from a layer with one output.
        const double open = sigmoid(dense(weights, m + "shared_expert_gate", y)[0]);
        for (std::size_t c = 0; c < D; ++c) f[c] += open * s[c];
      }
      for (std::size_t c = 0; c < D; ++c) h[i][c] += f[c];
    }
  }
  // With tied embeddings the token table also serves as the output matrix, and no head weight is
  // looked up.
  const Vec& head = t.tied ? embed : weight(weights, "language_model.lm_head.weight");
  Rows logits;
  for (std::size_t i = 0; i < L; ++i)
    logits.push_back(product(head, norm(h[i], &weight(weights, lm + "norm.weight"), t.eps)));
  return logits;
}

}  // namespace VisionTesting
