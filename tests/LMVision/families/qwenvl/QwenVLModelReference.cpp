/*
 * Computes the logits for each token of one prompt in double precision, as plain arithmetic that
 * can be compared with a faster model. Picture rows go through the vision tower first, and its
 * output replaces the embeddings of the placeholder tokens. Each token then gets three positions,
 * which drive the rotation of queries and keys in attention. The decoder layers update the hidden
 * rows `h` in place, and the final rows are multiplied by the embedding table. Weights are looked
 * up by name in one map and read as flat, row-major vectors.
 */
#include "QwenVLModelReference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace VisionTesting {

namespace {

using Vector = std::vector<double>;

const Vector& modelWeight(const ReferenceWeights& weights, const std::string& key) {
  const auto it = weights.find(key);
  if (it == weights.end()) throw std::runtime_error("reference: no weight " + key);
  return it->second;
}

// The input width comes from `x.size()`, so the weight must hold `out * x.size()` values with one
// row for each output. With four inputs, output 2 reads w[8] to w[11].
Vector project(const ReferenceWeights& weights, const std::string& prefix, const Vector& x, std::int64_t out,
               bool bias) {
  const Vector& w = modelWeight(weights, prefix + ".weight");
  Vector y(static_cast<std::size_t>(out), 0.0);
  for (std::int64_t o = 0; o < out; ++o) {
    double sum = bias ? modelWeight(weights, prefix + ".bias")[o] : 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * w[o * x.size() + i];
    y[o] = sum;
  }
  return y;
}

// `square` is the mean of the squares. The 1e-6 sits inside the root, so an all-zero row gives
// zeros instead of dividing by zero.
Vector rmsNormed(const ReferenceWeights& weights, const std::string& key, const Vector& x) {
  const Vector& w = modelWeight(weights, key);
  double square = 0;
  for (double v : x) square += v * v / static_cast<double>(x.size());
  Vector y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / std::sqrt(square + 1e-6) * w[i];
  return y;
}

}  // namespace

std::vector<Vector> referenceQwenVLLogits(const ReferenceTowerShape& tower, const ReferenceTextShape& t,
                                          const ReferenceWeights& weights, const std::vector<std::int64_t>& tokens,
                                          const std::vector<Vector>& rows, const std::vector<ReferenceGrid>& grids) {
  const std::int64_t L = static_cast<std::int64_t>(tokens.size());
  const std::int64_t E = t.hidden, D = t.hidden / t.heads, m = tower.merge;
  const std::string lm = "language_model.model.";

  // Embeddings, with the tower's rows over the placeholders in order.
  const std::vector<Vector> features = referenceVisionTower(tower, weights, rows, grids);
  const Vector& table = modelWeight(weights, lm + "embed_tokens.weight");
  std::vector<Vector> h(static_cast<std::size_t>(L));
  // Runs on across pictures, since the tower's rows are one list for the whole prompt. `at` throws
  // when there are more placeholders than rows.
  std::size_t nextFeature = 0;
  for (std::int64_t j = 0; j < L; ++j) {
    if (tokens[j] == t.imageToken)
      h[j] = features.at(nextFeature++);
    else
      h[j].assign(table.begin() + tokens[j] * E, table.begin() + (tokens[j] + 1) * E);
  }

  // Positions: text advances all streams from one past the largest so far;
  // a picture's run of placeholders takes (frame, row, column) of its merged
  // grid from that start.
  std::vector<std::array<std::int64_t, 3>> position(static_cast<std::size_t>(L));
  // Example with merge 2: after two text tokens (0 and 1) a 1 x 4 x 4 picture starts at 2. Its
  // four placeholders take rows and columns 2 to 3, so the next text token is at 4, not 6.
  std::int64_t next = 0;
  std::size_t picture = 0;
  for (std::int64_t j = 0; j < L;) {
    if (tokens[j] != t.imageToken) {
      position[j] = {next, next, next};
      ++next;
      ++j;
      continue;
    }
    // The grid, not the tokens, decides how far `j` moves, so each run must have t * gh * gw
    // placeholders. Two pictures side by side still get a grid each.
    const ReferenceGrid& g = grids.at(picture++);
    const std::int64_t gh = g.h / m, gw = g.w / m;
    std::int64_t largest = next;
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t y = 0; y < gh; ++y)
        for (std::int64_t x = 0; x < gw; ++x, ++j) {
          position[j] = {next + f, next + y, next + x};
          largest = std::max({largest, next + f, next + y, next + x});
        }
    next = largest + 1;
  }
  // Sections are widths laid end to end: {2, 3, 3} gives frequencies 0-1 to the frame, 2-4 to the
  // row and 5-7 to the column.
  auto streamOf = [&](std::int64_t frequency) {
    std::int64_t bound = 0;
    for (std::size_t s = 0; s < t.mropeSection.size(); ++s) {
      bound += t.mropeSection[s];
      if (frequency < bound) return static_cast<int>(std::min<std::size_t>(s, 2));
    }
    return 0;
  };
  auto rotated = [&](const Vector& head, std::int64_t j) {
    Vector out(head.size());
    for (std::int64_t d = 0; d < D; ++d) {
      // Entries d and d + D/2 form one rotated pair and must share an angle. With D = 8, entries 1
      // and 5 both use frequency 1.
      const std::int64_t f = d % (D / 2);
      const double angle = static_cast<double>(position[j][streamOf(f)]) /
                           std::pow(t.ropeTheta, static_cast<double>(2 * f) / static_cast<double>(D));
      const double turned = d < D / 2 ? -head[d + D / 2] : head[d - D / 2];
      out[d] = head[d] * std::cos(angle) + turned * std::sin(angle);
    }
    return out;
  };

  for (std::int64_t layer = 0; layer < t.layers; ++layer) {
    const std::string p = lm + "layers." + std::to_string(layer) + ".";
    std::vector<Vector> q(L), k(L), v(L);
    for (std::int64_t j = 0; j < L; ++j) {
      const Vector x = rmsNormed(weights, p + "input_layernorm.weight", h[j]);
      q[j] = project(weights, p + "self_attn.q_proj", x, t.heads * D, true);
      k[j] = project(weights, p + "self_attn.k_proj", x, t.kvHeads * D, true);
      v[j] = project(weights, p + "self_attn.v_proj", x, t.kvHeads * D, true);
    }
    std::vector<Vector> attended(L, Vector(static_cast<std::size_t>(t.heads * D), 0.0));
    for (std::int64_t head = 0; head < t.heads; ++head) {
      // Neighbouring query heads share a key and value head: with 4 heads and 2 groups, heads 0
      // and 1 read group 0.
      const std::int64_t group = head / (t.heads / t.kvHeads);
      std::vector<Vector> qh(L), kh(L);
      for (std::int64_t j = 0; j < L; ++j) {
        qh[j] = rotated(Vector(q[j].begin() + head * D, q[j].begin() + (head + 1) * D), j);
        kh[j] = rotated(Vector(k[j].begin() + group * D, k[j].begin() + (group + 1) * D), j);
      }
      for (std::int64_t i = 0; i < L; ++i) {
        Vector scores(static_cast<std::size_t>(i + 1));
        double top = -1e300, total = 0;
        // Stopping at `i` is the causal mask: a token attends to itself and to earlier ones.
        for (std::int64_t j = 0; j <= i; ++j) {
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d) dot += qh[i][d] * kh[j][d];
          scores[j] = dot / std::sqrt(static_cast<double>(D));
          top = std::max(top, scores[j]);
        }
        // With the largest score subtracted, the biggest term is exp(0) = 1, so the sum cannot
        // overflow or be zero.
        for (double& s : scores) total += (s = std::exp(s - top));
        for (std::int64_t j = 0; j <= i; ++j)
          for (std::int64_t d = 0; d < D; ++d) attended[i][head * D + d] += scores[j] / total * v[j][group * D + d];
      }
    }
    for (std::int64_t j = 0; j < L; ++j) {
      const Vector o = project(weights, p + "self_attn.o_proj", attended[j], E, false);
      for (std::int64_t d = 0; d < E; ++d) h[j][d] += o[d];
      // Normalises the row after attention has been added to it, so this step must follow the loop
      // above.
      const Vector x = rmsNormed(weights, p + "post_attention_layernorm.weight", h[j]);
      const Vector gate = project(weights, p + "mlp.gate_proj", x, t.intermediate, false);
      Vector up = project(weights, p + "mlp.up_proj", x, t.intermediate, false);
      // The gate passes through g * sigmoid(g) before it scales `up`.
      for (std::int64_t i = 0; i < t.intermediate; ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
      const Vector down = project(weights, p + "mlp.down_proj", up, E, false);
      for (std::int64_t d = 0; d < E; ++d) h[j][d] += down[d];
    }
  }

  std::vector<Vector> logits(L, Vector(static_cast<std::size_t>(t.vocabulary), 0.0));
  for (std::int64_t j = 0; j < L; ++j) {
    const Vector x = rmsNormed(weights, lm + "norm.weight", h[j]);
    for (std::int64_t token = 0; token < t.vocabulary; ++token)
      for (std::int64_t d = 0; d < E; ++d) logits[j][token] += x[d] * table[token * E + d];
  }
  return logits;
}

}  // namespace VisionTesting
