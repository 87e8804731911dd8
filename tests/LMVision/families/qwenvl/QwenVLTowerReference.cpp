/*
 * Computes the vision tower's output with plain nested loops, so a result can be compared value by
 * value with one from the real tower. Patch rows are embedded, then run through the blocks, where
 * attention and an MLP each add to the running matrix x, and finally merged in groups into output
 * rows. Before the blocks, every patch gets a row, a column and three group keys, and attention
 * only mixes patches whose chosen key matches. One flag switches the norm, the MLP and the key
 * between the two tower kinds. Weight sizes are taken on trust, so shapes must agree with the
 * tensors.
 */
#include "QwenVLTowerReference.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace VisionTesting {

namespace {

using Matrix = std::vector<std::vector<double>>;

// Looks a tensor up by its full name and throws with that name when it is absent, so a mismatch in
// naming stops the run instead of yielding zeros. The reference stays valid as long as the map
// entry does.
const std::vector<double>& weightOf(const ReferenceWeights& weights, const std::string& key) {
  const auto it = weights.find(key);
  if (it == weights.end()) throw std::runtime_error("reference: no weight " + key);
  return it->second;
}

// y = x W^T + b with W stored [out][in].
Matrix referenceLinear(const ReferenceWeights& weights, const std::string& prefix, const Matrix& x, std::int64_t out) {
  const auto& w = weightOf(weights, prefix + ".weight");
  // The bias is looked up unconditionally, so each layer run through here must have one in the
  // map.
  const auto& b = weightOf(weights, prefix + ".bias");
  Matrix y(x.size(), std::vector<double>(static_cast<std::size_t>(out)));
  for (std::size_t r = 0; r < x.size(); ++r) {
    // The input width comes from the row itself, and the flat weight index o * in + i relies on
    // it: the weight must hold out * in values.
    const std::size_t in = x[r].size();
    for (std::size_t o = 0; o < static_cast<std::size_t>(out); ++o) {
      double sum = b[o];
      for (std::size_t i = 0; i < in; ++i) sum += x[r][i] * w[o * in + i];
      y[r][o] = sum;
    }
  }
  return y;
}

// With rms set, divides by the root mean square and scales, with no centring and no bias lookup,
// so such a norm needs only a weight. Otherwise it is a layer norm: subtract the mean, divide by
// the standard deviation, scale and add the bias. The 1e-6 sits inside the square root and keeps
// an all-zero or constant row finite.
Matrix referenceNorm(const ReferenceWeights& weights, const std::string& prefix, const Matrix& x, bool rms) {
  const auto& w = weightOf(weights, prefix + ".weight");
  Matrix y = x;
  for (auto& row : y) {
    const double n = static_cast<double>(row.size());
    double mean = 0, square = 0;
    for (double v : row) mean += v / n;
    for (double v : row) square += (rms ? v * v : (v - mean) * (v - mean)) / n;
    const double inv = 1.0 / std::sqrt(square + 1e-6);
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = rms ? row[i] * inv * w[i] : (row[i] - mean) * inv * w[i] + weightOf(weights, prefix + ".bias")[i];
  }
  return y;
}

double sigmoidOf(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace

Matrix referenceVisionTower(const ReferenceTowerShape& s, const ReferenceWeights& weights, const Matrix& rows,
                            const std::vector<ReferenceGrid>& grids) {
  const std::int64_t S = static_cast<std::int64_t>(rows.size());
  const std::int64_t E = s.width, H = s.heads, hd = E / H, m = s.merge;
  const std::int64_t p = s.patch, T = s.temporal, C = s.channels;
  const std::string tower = "vision_tower.";

  // Patch embedding: rows in channel, frame, row, column order; the weight
  // [E][T][p][p][C].
  const auto& pw = weightOf(weights, tower + "patch_embed.proj.weight");
  Matrix x(static_cast<std::size_t>(S), std::vector<double>(static_cast<std::size_t>(E)));
  for (std::int64_t n = 0; n < S; ++n)
    for (std::int64_t o = 0; o < E; ++o) {
      // Rows hold channels outermost while the weight holds them innermost, hence the two index
      // formulas. With C = 3, T = 2 and p = 4, the first pixel of channel 1 is row value 32 but
      // weight value o * 96 + 1. The embedding adds no bias.
      double sum = 0;
      for (std::int64_t c = 0; c < C; ++c)
        for (std::int64_t t = 0; t < T; ++t)
          for (std::int64_t i = 0; i < p; ++i)
            for (std::int64_t j = 0; j < p; ++j)
              sum += rows[n][((c * T + t) * p + i) * p + j] * pw[(((o * T + t) * p + i) * p + j) * C + c];
      x[n][o] = sum;
    }

  // Per patch: its row and column in the grid, and the groups it attends
  // within (its run, frame and window).
  std::vector<std::int64_t> rowId, colId, runKey, frameKey, windowKey;
  // All patches are cut into equal runs by the first grid's frame count, which needs a non-empty
  // grid list. Pictures of 120 and 16 patches form one run of 136; a 2x8x8 video forms two runs of
  // 64.
  const std::int64_t runLength = S / grids.front().t;
  // Window side counted in merge groups: 16 pixels / 2 / 4 gives 2. The fallback of 1 keeps the
  // divisions below defined when no window size is set.
  const std::int64_t v = s.windowed ? s.windowSize / m / p : 1;
  std::int64_t frameCounter = 0, windowCounter = 0, n = 0;
  for (const auto& g : grids) {
    const std::int64_t gw = g.w / m;
    // Rounded up, so a partly filled window at the right edge counts: 5 groups with v = 2 make 3
    // windows.
    const std::int64_t windowsPerRow = (gw + v - 1) / v;
    for (std::int64_t t = 0; t < g.t; ++t, ++frameCounter) {
      for (std::int64_t k = 0; k < g.h * g.w; ++k, ++n) {
        // Patches arrive merge group by merge group, not in raster order. With m = 2 and a grid 4
        // wide, patch 5 is item 1 of group 1, so it sits at row 0, column 3.
        const std::int64_t group = k / (m * m), inside = k % (m * m);
        const std::int64_t gr = group / gw, gc = group % gw;
        rowId.push_back(gr * m + inside / m);
        colId.push_back(gc * m + inside % m);
        runKey.push_back(n / runLength);
        frameKey.push_back(frameCounter);
        windowKey.push_back(windowCounter + (gr / v) * windowsPerRow + gc / v);
      }
      // Moves past this frame's windows so that keys never repeat across frames or grids. A 12x10
      // grid with v = 2 uses 3 x 3 = 9 keys, and the next frame starts at 9.
      windowCounter += ((g.h / m + v - 1) / v) * windowsPerRow;
    }
  }
  // Angles: a quarter of the head width for the row, a quarter for the
  // column; each half of the head sees (row angles, column angles).
  const std::int64_t quarter = hd / 4;
  // With a head width of 16, dimensions 0 to 3 use the row and 4 to 7 the column; 8 to 15 repeat
  // them. Dimension 5 has i = 1, so its frequency is 1 / 10000^(2/8) = 0.1.
  auto angle = [&](std::int64_t patch, std::int64_t d) {
    const std::int64_t a = d % (hd / 2);
    const std::int64_t i = a % quarter;
    const double frequency = 1.0 / std::pow(10000.0, static_cast<double>(2 * i) / static_cast<double>(hd / 2));
    return static_cast<double>(a < quarter ? rowId[patch] : colId[patch]) * frequency;
  };
  // Turns dimension d together with d + hd / 2 by their shared angle. The separate output is
  // needed because both results read both original values.
  auto rotate = [&](std::vector<double>& head, std::int64_t patch) {
    std::vector<double> out(head.size());
    for (std::int64_t d = 0; d < hd; ++d) {
      const double turned = d < hd / 2 ? -head[d + hd / 2] : head[d - hd / 2];
      out[d] = head[d] * std::cos(angle(patch, d)) + turned * std::sin(angle(patch, d));
    }
    head = out;
  };

  for (std::int64_t b = 0; b < s.depth; ++b) {
    const std::string block = tower + "blocks." + std::to_string(b) + ".";
    const bool full = std::find(s.fullAttention.begin(), s.fullAttention.end(), b) != s.fullAttention.end();
    // Without windows, every block attends within runs. With them, the listed blocks attend across
    // a whole frame and the others stay inside one window.
    const std::vector<std::int64_t>& key = !s.windowed ? runKey : (full ? frameKey : windowKey);

    // Each output row is E query values, then E key values, then E value entries, each split into
    // H heads of hd. Only queries and keys are rotated.
    const Matrix qkv =
        referenceLinear(weights, block + "attn.qkv", referenceNorm(weights, block + "norm1", x, s.windowed), 3 * E);
    Matrix attended(static_cast<std::size_t>(S), std::vector<double>(static_cast<std::size_t>(E)));
    for (std::int64_t h = 0; h < H; ++h) {
      std::vector<std::vector<double>> q(S), k(S), val(S);
      for (std::int64_t i = 0; i < S; ++i) {
        q[i].assign(qkv[i].begin() + h * hd, qkv[i].begin() + (h + 1) * hd);
        k[i].assign(qkv[i].begin() + E + h * hd, qkv[i].begin() + E + (h + 1) * hd);
        val[i].assign(qkv[i].begin() + 2 * E + h * hd, qkv[i].begin() + 2 * E + (h + 1) * hd);
        rotate(q[i], i);
        rotate(k[i], i);
      }
      for (std::int64_t i = 0; i < S; ++i) {
        std::vector<double> scores(S, -1e300);
        double top = -1e300;
        for (std::int64_t j = 0; j < S; ++j) {
          if (key[j] != key[i]) continue;
          double dot = 0;
          for (std::int64_t d = 0; d < hd; ++d) dot += q[i][d] * k[j][d];
          scores[j] = dot / std::sqrt(static_cast<double>(hd));
          top = std::max(top, scores[j]);
        }
        // Subtracting the top score makes the largest exponential exactly 1, so large scores
        // cannot overflow and the total is at least 1, as a patch always shares its own key.
        double total = 0;
        for (std::int64_t j = 0; j < S; ++j)
          if (key[j] == key[i]) total += std::exp(scores[j] - top);
        for (std::int64_t j = 0; j < S; ++j) {
          if (key[j] != key[i]) continue;
          const double weight = std::exp(scores[j] - top) / total;
          for (std::int64_t d = 0; d < hd; ++d) attended[i][h * hd + d] += weight * val[j][d];
        }
      }
    }
    const Matrix projected = referenceLinear(weights, block + "attn.proj", attended, E);
    for (std::int64_t i = 0; i < S; ++i)
      for (std::int64_t d = 0; d < E; ++d) x[i][d] += projected[i][d];

    const Matrix normed = referenceNorm(weights, block + "norm2", x, s.windowed);
    Matrix mlp;
    if (s.windowed) {
      const Matrix gate = referenceLinear(weights, block + "mlp.gate_proj", normed, s.mlpWidth);
      Matrix hidden = referenceLinear(weights, block + "mlp.up_proj", normed, s.mlpWidth);
      for (std::size_t i = 0; i < hidden.size(); ++i)
        for (std::size_t j = 0; j < hidden[i].size(); ++j) hidden[i][j] *= gate[i][j] * sigmoidOf(gate[i][j]);
      mlp = referenceLinear(weights, block + "mlp.down_proj", hidden, E);
    } else {
      Matrix hidden = referenceLinear(weights, block + "mlp.fc1", normed, s.mlpWidth);
      for (auto& row : hidden)
        for (double& value : row) value *= sigmoidOf(1.702 * value);
      mlp = referenceLinear(weights, block + "mlp.fc2", hidden, E);
    }
    for (std::int64_t i = 0; i < S; ++i)
      for (std::int64_t d = 0; d < E; ++d) x[i][d] += mlp[i][d];
  }

  // Merger: each merge window's rows (consecutive in patch order) side by
  // side, then linear, exact GELU, linear.
  const Matrix normed = referenceNorm(weights, tower + "merger.ln_q", x, s.windowed);
  // Four rows per group when not windowed, which equals m * m at a merge size of 2.
  const std::int64_t unit = s.windowed ? m * m : 4;
  Matrix grouped;
  for (std::int64_t g = 0; g < S / unit; ++g) {
    std::vector<double> row;
    for (std::int64_t u = 0; u < unit; ++u)
      row.insert(row.end(), normed[g * unit + u].begin(), normed[g * unit + u].end());
    grouped.push_back(std::move(row));
  }
  // The first merger layer keeps the joined width, such as 4 * 32 = 128; the second reduces it to
  // outWidth.
  Matrix hidden = referenceLinear(weights, tower + "merger.mlp.0", grouped, unit * E);
  for (auto& row : hidden)
    for (double& value : row) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
  return referenceLinear(weights, tower + "merger.mlp.2", hidden, s.outWidth);
}

}  // namespace VisionTesting
