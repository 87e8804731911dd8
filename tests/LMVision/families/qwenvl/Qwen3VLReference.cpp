/*
 * Computes the expected logits in plain double-precision loops, with no array library, for
 * comparison with the real model. The helpers at the top work on single vectors or lists of rows.
 * The tower turns patch rows into merged picture features, plus further feature sets taken after
 * chosen blocks. The logits function runs the tower first, writes the main features over the
 * placeholder embeddings, numbers the positions, and then runs the decoder layers, adding one
 * further set after each of the first layers. Weights are looked up by the model's own key names,
 * and the order of patches set in the tower must hold through to the merging.
 */
#include "Qwen3VLReference.hpp"

#include "VisionTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace VisionTesting {

namespace {

using Vec = std::vector<double>;

// Returns a reference into the map, so the map must outlive it. A missing key throws with its
// name, which keeps a misspelt or renamed weight from being read as zeros.
const Vec& w(const Qwen3Weights& weights, const std::string& key) {
  const auto it = weights.find(key);
  if (it == weights.end()) throw std::runtime_error("reference: no weight " + key);
  return it->second;
}

// y = W x + b for W [out][in] stored row-major.
Vec linear(const Qwen3Weights& weights, const std::string& name, const Vec& x, bool bias) {
  const Vec& W = w(weights, name + ".weight");
  // The output width isn't passed in but follows from the weight: 3072 values with an input of 32
  // give 96 outputs.
  const std::size_t in = x.size(), out = W.size() / in;
  Vec y(out, 0.0);
  for (std::size_t o = 0; o < out; ++o) {
    double s = bias ? w(weights, name + ".bias")[o] : 0.0;
    for (std::size_t i = 0; i < in; ++i) s += W[o * in + i] * x[i];
    y[o] = s;
  }
  return y;
}

// Uses the population variance, dividing by n, with 1e-6 added inside the square root so that a
// constant input doesn't divide by zero.
Vec layerNorm(const Qwen3Weights& weights, const std::string& name, const Vec& x) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const Vec &g = w(weights, name + ".weight"), &b = w(weights, name + ".bias");
  Vec y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
  return y;
}

// Unlike layerNorm it subtracts no mean and has no bias. It takes the weight vector itself, so one
// norm can serve many heads without repeated lookups.
Vec rmsNorm(const Vec& g, const Vec& x, double eps) {
  double ms = 0;
  for (double v : x) ms += v * v;
  ms /= static_cast<double>(x.size());
  Vec y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / std::sqrt(ms + eps) * g[i];
  return y;
}

// The form with the error function, used by the mergers; the tower's blocks use geluTanh, and
// mixing the two would shift the results slightly.
double geluExact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// x rotated by angles (half width), the halves (-x2, x1).
Vec rotate(const Vec& x, const Vec& angles) {
  const std::size_t d = x.size(), half = d / 2;
  Vec y(d);
  for (std::size_t i = 0; i < d; ++i) {
    // Entry i is paired with i + half and both use the same angle. With four values, y[0] = x[0]
    // cos a0 - x[2] sin a0 and y[2] = x[2] cos a0 + x[0] sin a0.
    const double a = angles[i % half];
    const double other = i < half ? -x[i + half] : x[i - half];
    y[i] = x[i] * std::cos(a) + other * std::sin(a);
  }
  return y;
}

// Softmax attention of queries over keys/values (all [n][d]), no mask
// unless causal.
Rows attend(const Rows& q, const Rows& k, const Rows& v, bool causal, std::size_t keyStart = 0) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(q[0].size()));
  Rows out(q.size(), Vec(v[0].size(), 0.0));
  for (std::size_t i = 0; i < q.size(); ++i) {
    // In causal mode query i sees the keys up to and including its own; keyStart counts keys that
    // come before the first query. With keyStart 0, query 0 sees one key.
    const std::size_t visible = causal ? keyStart + i + 1 : k.size();
    Vec s(visible);
    // The largest score is subtracted before exponentiating, so no exponential overflows, and the
    // total is at least 1, so the division is sound. The softmax itself is unchanged.
    double top = -1e300;
    for (std::size_t j = 0; j < visible; ++j) {
      double dot = 0;
      for (std::size_t c = 0; c < q[i].size(); ++c) dot += q[i][c] * k[j][c];
      s[j] = dot * scale;
      top = std::max(top, s[j]);
    }
    double total = 0;
    for (double& e : s) total += (e = std::exp(e - top));
    for (std::size_t j = 0; j < visible; ++j)
      for (std::size_t c = 0; c < v[j].size(); ++c) out[i][c] += s[j] / total * v[j][c];
  }
  return out;
}

// Joins each run of m * m consecutive rows into one vector and passes it through two linear
// layers. It never looks at grid places, so the rows must already be ordered block by block and
// their count must be a multiple of m * m.
Rows merge(const Qwen3Weights& weights, const std::string& name, const Rows& x, std::int64_t m, bool postShuffle) {
  const std::size_t group = static_cast<std::size_t>(m * m);
  Rows out;
  for (std::size_t r = 0; r < x.size(); r += group) {
    Vec joined;
    for (std::size_t k = 0; k < group; ++k) {
      // The two variants differ in where the norm sits: on each row before joining, or on the
      // joined vector, whose norm weight is then m * m times as wide.
      const Vec row = postShuffle ? x[r + k] : layerNorm(weights, name + ".norm", x[r + k]);
      joined.insert(joined.end(), row.begin(), row.end());
    }
    if (postShuffle) joined = layerNorm(weights, name + ".norm", joined);
    Vec h = linear(weights, name + ".linear_fc1", joined, true);
    for (double& v : h) v = geluExact(v);
    out.push_back(linear(weights, name + ".linear_fc2", h, true));
  }
  return out;
}

}  // namespace

Qwen3TowerResult qwen3ReferenceTower(const Qwen3TowerShape& s, const Qwen3Weights& weights, const Rows& rows,
                                     const std::vector<Qwen3Grid>& grids, const std::string& p) {
  // D is the width of a patch vector and d the share of one head. The cast of names to single
  // letters keeps the index formulas below readable.
  const std::int64_t D = s.width, H = s.heads, d = D / H, m = s.merge, G = s.gridPerSide;
  const std::int64_t P = s.patch, T = s.temporal, C = s.channels;
  // Patch embedding: the convolution weight is channels last [D][T][P][P][C].
  const Vec& pw = w(weights, p + "patch_embed.proj.weight");
  const Vec& pb = w(weights, p + "patch_embed.proj.bias");
  const Vec& table = w(weights, p + "pos_embed.weight");
  Rows x;
  std::vector<std::pair<std::int64_t, std::int64_t>> places;  // (row, column) per patch
  // Holds the index of each frame's first patch, so that attention can be confined to a frame.
  std::vector<std::size_t> frameStart;
  std::size_t at = 0;
  // Patches are visited merge block by merge block, not line by line. With m = 2 and a grid 4 wide
  // the order is (0,0), (0,1), (1,0), (1,1), then (0,2). Incoming rows must have this order, and
  // merge relies on it.
  for (const Qwen3Grid& g : grids)
    for (std::int64_t f = 0; f < g.t; ++f) {
      frameStart.push_back(at);
      for (std::int64_t br = 0; br < g.h / m; ++br)
        for (std::int64_t bc = 0; bc < g.w / m; ++bc)
          for (std::int64_t ir = 0; ir < m; ++ir)
            for (std::int64_t ic = 0; ic < m; ++ic) {
              const std::int64_t r = br * m + ir, c = bc * m + ic;
              const Vec& row = rows[at];
              Vec e(static_cast<std::size_t>(D));
              // Kernel and patch are the same size, so the convolution is one dot product per
              // output. The row is stored channels first and the weight channels last, hence the
              // two different index formulas.
              for (std::int64_t o = 0; o < D; ++o) {
                double sum = pb[o];
                for (std::int64_t ch = 0; ch < C; ++ch)
                  for (std::int64_t t = 0; t < T; ++t)
                    for (std::int64_t py = 0; py < P; ++py)
                      for (std::int64_t px = 0; px < P; ++px)
                        sum += row[((ch * T + t) * P + py) * P + px] * pw[(((o * T + t) * P + py) * P + px) * C + ch];
                e[o] = sum;
              }
              // Bilinear read of the G x G table at the patch's place.
              const double hy = static_cast<double>(r) * (G - 1) / (std::max<std::int64_t>(g.h, 2) - 1);
              const double wx = static_cast<double>(c) * (G - 1) / (std::max<std::int64_t>(g.w, 2) - 1);
              const auto y0 = static_cast<std::int64_t>(hy), x0 = static_cast<std::int64_t>(wx);
              // At the far edge y0 + 1 would leave the table. Clamping repeats the last row, and
              // since dy is 0 there, the repeat carries no weight.
              const std::int64_t y1 = std::min(y0 + 1, G - 1), x1 = std::min(x0 + 1, G - 1);
              const double dy = hy - y0, dx = wx - x0;
              // The table is read by row and column only, so a patch at the same place in another
              // frame receives the same vector.
              for (std::int64_t o = 0; o < D; ++o)
                e[o] += (1 - dy) * (1 - dx) * table[(y0 * G + x0) * D + o] +
                        (1 - dy) * dx * table[(y0 * G + x1) * D + o] + dy * (1 - dx) * table[(y1 * G + x0) * D + o] +
                        dy * dx * table[(y1 * G + x1) * D + o];
              x.push_back(e);
              places.emplace_back(r, c);
              ++at;
            }
    }
  // A closing entry, so frame f always spans frameStart[f] to frameStart[f + 1], the last one
  // included.
  frameStart.push_back(at);

  // Rotary angles: d / 4 frequencies of the row, then of the column.
  const std::int64_t quarter = d / 4;
  std::vector<Vec> angles;
  for (const auto& [r, c] : places) {
    Vec a;
    for (std::int64_t k = 0; k < quarter; ++k) a.push_back(r / std::pow(10000.0, 2.0 * k / (d / 2.0)));
    for (std::int64_t k = 0; k < quarter; ++k) a.push_back(c / std::pow(10000.0, 2.0 * k / (d / 2.0)));
    angles.push_back(a);
  }

  Qwen3TowerResult result;
  for (std::int64_t b = 0; b < s.depth; ++b) {
    const std::string name = p + "blocks." + std::to_string(b) + ".";
    // One linear layer yields queries, keys and values side by side, 3 * D values per patch. They
    // are computed for all patches before x changes.
    Rows qkv;
    for (const Vec& row : x)
      qkv.push_back(linear(weights, name + "attn.qkv", layerNorm(weights, name + "norm1", row), true));
    Rows attended(x.size(), Vec(static_cast<std::size_t>(D)));
    for (std::size_t f = 0; f + 1 < frameStart.size(); ++f)
      for (std::int64_t h = 0; h < H; ++h) {
        Rows q, k, v;
        for (std::size_t i = frameStart[f]; i < frameStart[f + 1]; ++i) {
          // Cuts one head's share out of the joined vector: part 0 is the query, 1 the key, 2 the
          // value. Only the first two are rotated, so place affects the attention weights and not
          // the content.
          auto slice = [&](std::int64_t part) {
            return Vec(qkv[i].begin() + part * D + h * d, qkv[i].begin() + part * D + (h + 1) * d);
          };
          q.push_back(rotate(slice(0), angles[i]));
          k.push_back(rotate(slice(1), angles[i]));
          v.push_back(slice(2));
        }
        // Every patch sees every other in its own frame, and none from other frames or pictures.
        const Rows o = attend(q, k, v, false);
        for (std::size_t i = 0; i < o.size(); ++i)
          std::copy(o[i].begin(), o[i].end(), attended[frameStart[f] + i].begin() + h * d);
      }
    // Attention is added first, and the second norm then reads the updated row. Updating in place
    // is possible because the attended values of all rows are already known.
    for (std::size_t i = 0; i < x.size(); ++i) {
      const Vec a = linear(weights, name + "attn.proj", attended[i], true);
      for (std::int64_t o = 0; o < D; ++o) x[i][o] += a[o];
      Vec hmid = linear(weights, name + "mlp.linear_fc1", layerNorm(weights, name + "norm2", x[i]), true);
      for (double& v : hmid) v = geluTanh(v);
      const Vec y = linear(weights, name + "mlp.linear_fc2", hmid, true);
      for (std::int64_t o = 0; o < D; ++o) x[i][o] += y[o];
    }
    // The merger is chosen by the position in the deepstack list, not by block number: with a list
    // of {1, 3}, block 3 uses merger 1. The tap is taken after the block's own update.
    const auto hit = std::find(s.deepstack.begin(), s.deepstack.end(), b);
    if (hit != s.deepstack.end())
      result.deepstack.push_back(
          merge(weights, p + "deepstack_merger_list." + std::to_string(hit - s.deepstack.begin()), x, m, true));
  }
  result.hidden = merge(weights, p + "merger", x, m, false);
  return result;
}

Rows qwen3ReferenceLogits(const Qwen3TowerShape& tower, const Qwen3TextShape& t, const Qwen3Weights& weights,
                          const std::vector<std::int64_t>& tokens, const Rows& rows,
                          const std::vector<Qwen3Grid>& grids) {
  // D is the hidden width and L the prompt length. The whole prompt is processed at once, with no
  // cache.
  const std::int64_t D = t.hidden, hd = t.headDim, L = static_cast<std::int64_t>(tokens.size());
  const std::string lm = "language_model.model.";
  const Vec& embed = w(weights, lm + "embed_tokens.weight");
  Rows h;
  std::vector<std::int64_t> visual;
  for (std::int64_t i = 0; i < L; ++i) {
    // Each token copies its row of the embedding table, so a token id must lie below the table's
    // row count.
    h.emplace_back(embed.begin() + tokens[i] * D, embed.begin() + (tokens[i] + 1) * D);
    // The recorded indexes serve twice: to overwrite the embeddings now and to add the deepstack
    // features later.
    if (tokens[i] == t.imageToken || tokens[i] == t.videoToken) visual.push_back(i);
  }
  Qwen3TowerResult vision;
  // With no grids the vision result stays empty, and the deepstack step after each layer then does
  // nothing.
  if (!grids.empty()) {
    vision = qwen3ReferenceTower(tower, weights, rows, grids, "vision_tower.");
    // Counted before any embedding is replaced: the k-th merged row goes to the k-th placeholder,
    // which only makes sense when the numbers match.
    if (vision.hidden.size() != visual.size()) throw std::runtime_error("reference: placeholders and rows differ");
    for (std::size_t k = 0; k < visual.size(); ++k) h[visual[k]] = vision.hidden[k];
  }

  // Positions: text advances all axes; a picture spreads over its merged grid.
  std::vector<std::array<std::int64_t, 3>> pos;
  std::size_t grid = 0;
  std::int64_t next = 0;
  for (std::int64_t i = 0; i < L;) {
    if (tokens[i] == t.imageToken && grid < grids.size()) {
      const Qwen3Grid& g = grids[grid++];
      // Grids count patches, while placeholders stand for merged ones, so both sides are divided
      // by the merge size first.
      const std::int64_t gh = g.h / tower.merge, gw = g.w / tower.merge;
      std::int64_t largest = next;
      for (std::int64_t f = 0; f < g.t; ++f)
        for (std::int64_t r = 0; r < gh; ++r)
          for (std::int64_t c = 0; c < gw; ++c) {
            pos.push_back({next + f, next + r, next + c});
            largest = std::max({largest, next + f, next + r, next + c});
          }
      // All of the picture's placeholders are skipped in one step, because their positions were
      // added together.
      i += g.t * gh * gw;
      // Text resumes after the largest position used, not after the number of tokens. A 2 x 3
      // merged picture starting at 4 uses rows 4 to 5 and columns 4 to 6, so text goes on at 7
      // although six tokens were spent.
      next = largest + 1;
    } else {
      pos.push_back({next, next, next});
      ++next;
      ++i;
    }
  }
  // Interleaved frequency axes: k % 3 == 1 height, == 2 width (within their
  // sections), else time.
  const std::int64_t half = hd / 2;
  // Entries not claimed below stay on time. With half = 8 and sections of 2, k = 1 and 4 take
  // height, 2 and 5 take width, and 0, 3, 6 and 7 remain time.
  std::vector<int> axisOf(static_cast<std::size_t>(half), 0);
  for (std::int64_t k = 1; k < std::min(half, 3 * t.mropeSection[1]); k += 3) axisOf[k] = 1;
  for (std::int64_t k = 2; k < std::min(half, 3 * t.mropeSection[2]); k += 3) axisOf[k] = 2;
  // Only the position varies with the axis; the frequency depends on k alone. For text the three
  // positions are equal, so this reduces to ordinary rotary angles.
  auto anglesAt = [&](std::int64_t i) {
    Vec a(static_cast<std::size_t>(half));
    for (std::int64_t k = 0; k < half; ++k)
      a[k] = static_cast<double>(pos[i][axisOf[k]]) / std::pow(t.ropeTheta, 2.0 * k / hd);
    return a;
  };

  for (std::int64_t layer = 0; layer < t.layers; ++layer) {
    const std::string name = lm + "layers." + std::to_string(layer) + ".";
    // Both norms have the width of one head and are shared by all heads of the layer. They apply
    // before the rotation.
    const Vec& qn = w(weights, name + "self_attn.q_norm.weight");
    const Vec& kn = w(weights, name + "self_attn.k_norm.weight");
    std::vector<Rows> q(t.heads), k(t.kvHeads), v(t.kvHeads);
    for (std::int64_t i = 0; i < L; ++i) {
      // The layer's input is normalised for attention, while h keeps the raw sum that the residual
      // is added to.
      const Vec x = rmsNorm(w(weights, name + "input_layernorm.weight"), h[i], t.eps);
      const Vec qa = linear(weights, name + "self_attn.q_proj", x, false);
      const Vec ka = linear(weights, name + "self_attn.k_proj", x, false);
      const Vec va = linear(weights, name + "self_attn.v_proj", x, false);
      const Vec a = anglesAt(i);
      for (std::int64_t n = 0; n < t.heads; ++n)
        q[n].push_back(rotate(rmsNorm(qn, Vec(qa.begin() + n * hd, qa.begin() + (n + 1) * hd), t.eps), a));
      // Keys are normalised and rotated like queries, but values are taken as they are.
      for (std::int64_t n = 0; n < t.kvHeads; ++n) {
        k[n].push_back(rotate(rmsNorm(kn, Vec(ka.begin() + n * hd, ka.begin() + (n + 1) * hd), t.eps), a));
        v[n].emplace_back(va.begin() + n * hd, va.begin() + (n + 1) * hd);
      }
    }
    Rows joined(L, Vec(static_cast<std::size_t>(t.heads * hd)));
    for (std::int64_t n = 0; n < t.heads; ++n) {
      // Several query heads share one key/value head. With 4 query heads and 2 key/value heads,
      // heads 0 and 1 use 0, heads 2 and 3 use 1, so t.heads must be a multiple of t.kvHeads.
      const std::int64_t g = n / (t.heads / t.kvHeads);
      const Rows o = attend(q[n], k[g], v[g], true);
      for (std::int64_t i = 0; i < L; ++i) std::copy(o[i].begin(), o[i].end(), joined[i].begin() + n * hd);
    }
    // Attention is finished for all tokens, so each token can now be updated on its own.
    for (std::int64_t i = 0; i < L; ++i) {
      const Vec o = linear(weights, name + "self_attn.o_proj", joined[i], false);
      for (std::int64_t c = 0; c < D; ++c) h[i][c] += o[c];
      const Vec x = rmsNorm(w(weights, name + "post_attention_layernorm.weight"), h[i], t.eps);
      // A layer beyond the end of the list counts as dense, so an empty list means no experts at
      // all.
      const bool sparse = static_cast<std::size_t>(layer) < t.sparseLayers.size() && t.sparseLayers[layer];
      if (!sparse) {
        const Vec gate = linear(weights, name + "mlp.gate_proj", x, false);
        const Vec up = linear(weights, name + "mlp.up_proj", x, false);
        Vec mid(gate.size());
        // The gate passes through x / (1 + e^-x) and scales the other projection value by value.
        for (std::size_t c = 0; c < mid.size(); ++c) mid[c] = gate[c] / (1 + std::exp(-gate[c])) * up[c];
        const Vec y = linear(weights, name + "mlp.down_proj", mid, false);
        for (std::int64_t c = 0; c < D; ++c) h[i][c] += y[c];
        continue;
      }
      // The router gives one score per expert, turned into probabilities over all experts before
      // any are selected.
      Vec scores = linear(weights, name + "mlp.gate", x, false);
      const double top = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      for (double& e : scores) total += (e = std::exp(e - top));
      for (double& e : scores) e /= total;
      std::vector<std::size_t> order(scores.size());
      for (std::size_t e = 0; e < order.size(); ++e) order[e] = e;
      // Sorts expert indexes, not scores, since the index is needed to find the expert's weights.
      std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return scores[l] > scores[r]; });
      double chosen = 0;
      for (std::int64_t j = 0; j < t.expertsPerToken; ++j) chosen += scores[order[j]];
      const Vec& gateW = w(weights, name + "mlp.switch_mlp.gate_proj.weight");
      const Vec& upW = w(weights, name + "mlp.switch_mlp.up_proj.weight");
      const Vec& downW = w(weights, name + "mlp.switch_mlp.down_proj.weight");
      // All experts lie in one array, [experts][width][D], so the width comes from dividing: 2048
      // values, 4 experts and D = 32 give 16.
      const std::size_t width = gateW.size() / scores.size() / static_cast<std::size_t>(D);
      for (std::int64_t j = 0; j < t.expertsPerToken; ++j) {
        const std::size_t e = order[j];
        Vec mid(width);
        for (std::size_t r = 0; r < width; ++r) {
          double g = 0, u = 0;
          for (std::int64_t c = 0; c < D; ++c) {
            g += gateW[(e * width + r) * D + c] * x[c];
            u += upW[(e * width + r) * D + c] * x[c];
          }
          mid[r] = g / (1 + std::exp(-g)) * u;
        }
        // With normTopK the selected shares are rescaled to sum to 1: probabilities 0.5 and 0.3
        // become 0.625 and 0.375. Otherwise they are used as they are, and the rest of the weight
        // is lost.
        const double share = scores[e] / (t.normTopK ? chosen : 1.0);
        for (std::int64_t c = 0; c < D; ++c) {
          double y = 0;
          // The way back is stored as [experts][D][width], so the roles of c and r in the index
          // swap compared with the two projections above.
          for (std::size_t r = 0; r < width; ++r) y += downW[(e * D + c) * width + r] * mid[r];
          h[i][c] += share * y;
        }
      }
    }
    // The n-th feature set goes in after decoder layer n, whichever tower block it came from. It
    // is added at the picture positions only, on top of what the layer produced.
    if (layer < static_cast<std::int64_t>(vision.deepstack.size()))
      for (std::size_t k2 = 0; k2 < visual.size(); ++k2)
        for (std::int64_t c = 0; c < D; ++c) h[visual[k2]][c] += vision.deepstack[layer][k2][c];
  }
  Rows logits;
  // A tied model has no head of its own and scores each token against its embedding row; both
  // tables are laid out as [vocabulary][D].
  const Vec& head = t.tied ? embed : w(weights, "language_model.lm_head.weight");
  // Every position gets a full row of logits, so a caller can compare any of them, not just the
  // last.
  for (std::int64_t i = 0; i < L; ++i) {
    const Vec x = rmsNorm(w(weights, lm + "norm.weight"), h[i], t.eps);
    Vec out(static_cast<std::size_t>(t.vocabulary));
    for (std::int64_t o = 0; o < t.vocabulary; ++o) {
      double s = 0;
      for (std::int64_t c = 0; c < D; ++c) s += head[o * D + c] * x[c];
      out[o] = s;
    }
    logits.push_back(out);
  }
  return logits;
}

}  // namespace VisionTesting
