/*
 * Recomputes the vision tower patch by patch in double precision, with plain loops, to give the
 * tests values to compare the model with. Patches are embedded, given an interpolated position,
 * passed through the attention and feed-forward layers, normalised and finally joined into merged
 * tokens. The list of patch places built at the start drives the position lookup, the rotation and
 * the choice of which patches see each other. Its order must match the pixel rows, and the final
 * merge counts on that same order.
 */
#include "MuseGlimmerReference.hpp"

#include <algorithm>

namespace MuseGlimmerReference {

using LMCommon::THW;

// Splits a flat row-major weight into its rows. The row count must be above zero and divide the
// size, as a remainder would be dropped. For a linear weight each row holds the factors of one
// output.
Matrix rowsOf(const Vector& flat, std::int64_t rows) {
  const auto cols = static_cast<std::int64_t>(flat.size()) / rows;
  Matrix m(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) m[r] = Vector(flat.begin() + r * cols, flat.begin() + (r + 1) * cols);
  return m;
}

// The form with the error function, not the tanh approximation; at 1 it gives about 0.841.
double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

namespace {

// Where a patch sits: picture, row, column.
struct MuseTowerPlace {
  int picture, row, col;
};

}  // namespace

// Expects one pixel row per patch, picture after picture, and returns one row per merged token.
// Only the height and width of a grid are used, so each grid counts as a single frame.
Matrix referenceTower(const LMVision::MuseGlimmerVisionConfiguration& c, const Parameters& p, const Matrix& pixels,
                      const std::vector<THW>& grids) {
  namespace ref = LMTextTesting::reference;
  const std::int64_t D = c.hiddenSize, s = c.positionEmbeddingHeight, heads = c.attentionHeads, w = c.headWidth();
  std::vector<MuseTowerPlace> places;
  for (std::size_t g = 0; g < grids.size(); ++g)
    for (int r = 0; r < grids[g].h; ++r)
      for (int col = 0; col < grids[g].w; ++col) places.push_back({static_cast<int>(g), r, col});
  const std::size_t N = places.size();
  const Matrix embed = rowsOf(p.at("patch_embedder.patch_embedding.weight"), D);
  const Matrix table = rowsOf(p.at("patch_embedder.position_embedding_table.weight"), s * s);
  // Maps the centre of patch i out of n onto the table of side s. With s = 4 and n = 8, patch 0
  // lands at 0.5 × 0.5 − 0.5 = −0.25, which gives i0 = −1 and a fraction of 0.75.
  auto sample = [&](int i, std::int64_t n, double& frac, int& i0) {
    const double cc = double(s) / double(n) * (i + 0.5) - 0.5;
    i0 = static_cast<int>(std::floor(cc));
    frac = cc - i0;
  };
  Matrix h(N);
  for (std::size_t n = 0; n < N; ++n) {
    h[n] = ref::linear(pixels[n], embed);
    const THW& g = grids[places[n].picture];
    double dy, dx;
    int y0, x0;
    sample(places[n].row, g.h, dy, y0);
    sample(places[n].col, g.w, dx, x0);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        const int y = y0 + a, x = x0 + b;
        // Corners outside the table add nothing, and the remaining weights are not scaled up. In
        // the example above, the patch keeps only 0.75 of entry 0 along that axis.
        if (y < 0 || y >= s || x < 0 || x >= s) continue;
        const double weight = (a ? dy : 1 - dy) * (b ? dx : 1 - dx);
        for (std::int64_t i = 0; i < D; ++i) h[n][i] += weight * table[y * s + x][i];
      }
    h[n] = ref::layerNorm(h[n], p.at("ln_pre.weight"), p.at("ln_pre.bias"), c.layerNormEps);
  }
  auto rotate = [&](Vector v, const MuseTowerPlace& at) {
    const std::int64_t d = w / 2;
    Vector angles;
    // The angle list is written twice so that entries i and i + w / 2, which turn together, share
    // an angle. For w = 8 each pass adds two column angles and then two row angles. This fits only
    // if w is a multiple of 4. Positions count from 1, so the first row and column rotate too.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::int64_t i = 0; i < d; i += 2)
        angles.push_back((at.col + 1) / std::pow(double(c.ropeTheta()), double(i) / d));
      for (std::int64_t i = 0; i < d; i += 2)
        angles.push_back((at.row + 1) / std::pow(double(c.ropeTheta()), double(i) / d));
    }
    Vector out(w);
    for (std::int64_t i = 0; i < w; ++i) {
      const double partner = i < w / 2 ? -v[i + w / 2] : v[i - w / 2];
      out[i] = v[i] * std::cos(angles[i]) + partner * std::sin(angles[i]);
    }
    return out;
  };
  for (std::int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
    const std::string pre = "layers." + std::to_string(layer) + ".";
    const bool full = c.layerTypes[layer] == "full_attention";
    auto together = [&](const MuseTowerPlace& a, const MuseTowerPlace& b) {
      if (a.picture != b.picture) return false;
      // Integer division puts patches into windows of s × s: with s = 4, rows 3 and 4 fall into
      // different ones. Patches of different pictures never meet, not even in full layers.
      return full || (a.row / s == b.row / s && a.col / s == b.col / s);
    };
    Matrix q(N), k(N), v(N);
    for (std::size_t n = 0; n < N; ++n) {
      const Vector x = ref::layerNorm(h[n], p.at(pre + "norm1.weight"), p.at(pre + "norm1.bias"), c.layerNormEps);
      const Vector qb = p.at(pre + "attn.q_proj.bias"), kb = p.at(pre + "attn.k_proj.bias"),
                   vb = p.at(pre + "attn.v_proj.bias");
      q[n] = ref::linear(x, rowsOf(p.at(pre + "attn.q_proj.weight"), D), &qb);
      k[n] = ref::linear(x, rowsOf(p.at(pre + "attn.k_proj.weight"), D), &kb);
      v[n] = ref::linear(x, rowsOf(p.at(pre + "attn.v_proj.weight"), D), &vb);
      // Queries and keys are rotated separately for each head; values stay as projected.
      for (std::int64_t head = 0; head < heads; ++head) {
        const Vector qr = rotate(Vector(q[n].begin() + head * w, q[n].begin() + (head + 1) * w), places[n]);
        const Vector kr = rotate(Vector(k[n].begin() + head * w, k[n].begin() + (head + 1) * w), places[n]);
        std::copy(qr.begin(), qr.end(), q[n].begin() + head * w);
        std::copy(kr.begin(), kr.end(), k[n].begin() + head * w);
      }
    }
    Matrix next(N);
    for (std::size_t n = 0; n < N; ++n) {
      Vector o(D, 0.0);
      for (std::int64_t head = 0; head < heads; ++head) {
        std::vector<double> scores;
        // Scores are kept only for visible patches, so this list remembers which patch each
        // belongs to. A patch always sees itself, so the maximum below has something to work on.
        std::vector<std::size_t> seen;
        for (std::size_t j = 0; j < N; ++j) {
          if (!together(places[n], places[j])) continue;
          double dot = 0;
          for (std::int64_t i = 0; i < w; ++i) dot += q[n][head * w + i] * k[j][head * w + i];
          scores.push_back(dot / std::sqrt(double(w)));
          seen.push_back(j);
        }
        double top = *std::max_element(scores.begin(), scores.end()), sum = 0;
        // Subtracting the largest score keeps the exponentials at or below 1 without changing
        // their ratios.
        for (double& x : scores) sum += (x = std::exp(x - top));
        for (std::size_t m = 0; m < seen.size(); ++m)
          for (std::int64_t i = 0; i < w; ++i) o[head * w + i] += scores[m] / sum * v[seen[m]][head * w + i];
      }
      const Vector pb = p.at(pre + "attn.proj.bias");
      const Vector a = ref::linear(o, rowsOf(p.at(pre + "attn.proj.weight"), D), &pb);
      next[n] = h[n];
      for (std::int64_t i = 0; i < D; ++i) next[n][i] += a[i];
      // The second norm reads the patch after attention has been added, not the layer's input.
      const Vector x = ref::layerNorm(next[n], p.at(pre + "norm2.weight"), p.at(pre + "norm2.bias"), c.layerNormEps);
      const Vector b1 = p.at(pre + "mlp.fc1.bias"), b2 = p.at(pre + "mlp.fc2.bias");
      Vector f = ref::linear(x, rowsOf(p.at(pre + "mlp.fc1.weight"), c.intermediateSize), &b1);
      for (double& e : f) e = exactGelu(e);
      f = ref::linear(f, rowsOf(p.at(pre + "mlp.fc2.weight"), D), &b2);
      for (std::int64_t i = 0; i < D; ++i) next[n][i] += f[i];
    }
    h = next;
  }
  for (Vector& row : h) row = ref::layerNorm(row, p.at("ln_post.weight"), p.at("ln_post.bias"), c.layerNormEps);
  // Merge: token of block (a, b) holds channel-major (row, column) features.
  Matrix tokens;
  std::size_t start = 0;
  const std::int64_t m = c.mergeSize;
  for (const THW& g : grids) {
    for (std::int64_t a = 0; a < g.h / m; ++a)
      for (std::int64_t b = 0; b < g.w / m; ++b) {
        Vector token;
        // For each channel the m × m patches of the block come one after another, so with m = 2
        // the first four values are channel 0. A token therefore has D × m × m values. In a grid 4
        // wide, block (0, 1) with r = 1 and cc = 0 reads patch 4 + 2 = 6.
        for (std::int64_t ch = 0; ch < D; ++ch)
          for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t cc = 0; cc < m; ++cc) token.push_back(h[start + (a * m + r) * g.w + b * m + cc][ch]);
        tokens.push_back(token);
      }
    // Moves past all patches of this picture, so a 4 × 2 grid makes the next one start at 8.
    start += g.h * g.w;
  }
  return tokens;
}

}  // namespace MuseGlimmerReference
