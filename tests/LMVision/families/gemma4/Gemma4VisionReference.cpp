/*
 * Works out the soft tokens of one picture in double precision, for comparison with a model's
 * output. Tensors loads the folder's weights as named flat vectors; gemma4ReferenceSoftTokens
 * reads the sizes from config.json and takes the picture through patch embedding, encoder layers,
 * pooling and the last projection. Each patch is one vector in x, which the layers rewrite in
 * place before the pooling averages it.
 */
#include "Gemma4VisionReference.hpp"

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <string>

namespace Gemma4Testing {

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Weights are cast to Float32 on loading, then widened to double, and kept flat in row-major order
// beside their shape. Reading a name the file lacks throws std::out_of_range through at().
struct Tensors {
  std::map<std::string, std::pair<std::vector<std::int64_t>, Vec>> all;
  explicit Tensors(const std::filesystem::path& file) {
    for (const auto& [name, array] : arrays::loadSafetensors(file).arrays) {
      Vec values;
      for (float v : arrays::astype(array, arrays::Dtype::Float32).toVector<float>()) values.push_back(v);
      all.emplace(name, std::make_pair(std::vector<std::int64_t>(array.shape().begin(), array.shape().end()), values));
    }
  }
  bool has(const std::string& name) const { return all.count(name) > 0; }
  const Vec& vec(const std::string& name) const { return all.at(name).second; }
  Mat mat(const std::string& name) const {
    const auto& [shape, values] = all.at(name);
    Mat out(static_cast<std::size_t>(shape[0]));
    for (std::int64_t r = 0; r < shape[0]; ++r)
      out[r].assign(values.begin() + r * shape[1], values.begin() + (r + 1) * shape[1]);
    return out;
  }
};

// Divides by the root mean square without subtracting a mean: [3, 4] has a mean square of 12.5 and
// becomes about [0.849, 1.131]. eps keeps an all-zero vector at zero instead of dividing by zero.
// A null weight leaves the result unscaled.
Vec norm(const Vec& x, const Vec* weight, double eps) {
  double squares = 0;
  for (double v : x) squares += v * v;
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
  Vec out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * (weight ? (*weight)[i] : 1.0);
  return out;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

Vec add(Vec a, const Vec& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

}  // namespace

std::vector<std::vector<double>> gemma4ReferenceSoftTokens(const std::filesystem::path& folder,
                                                           const std::vector<float>& pixels, std::int64_t height,
                                                           std::int64_t width) {
  nlohmann::json document;
  std::ifstream(folder / "config.json") >> document;
  const nlohmann::json& c = document["vision_config"];
  const Tensors w(folder / "model.safetensors");
  const std::int64_t V = c["hidden_size"], heads = c["num_attention_heads"], kvHeads = c["num_key_value_heads"],
                     d = c["head_dim"], p = c["patch_size"], K = c["pooling_kernel_size"],
                     layers = c["num_hidden_layers"];
  const bool clipped = c.value("use_clipped_linears", false), standardize = c.value("standardize", false);
  const double base = c["rope_parameters"]["rope_theta"], eps = 1e-6;
  const std::string t = "model.vision_tower.";

  // Applies a matrix without bias, one row per output. The bounds are looked up solely when the
  // folder clips, so a folder without them still works.
  auto linear = [&](const std::string& name, const Vec& x) {
    Vec in = x;
    if (clipped)
      for (double& v : in) v = std::clamp(v, w.vec(name + ".input_min")[0], w.vec(name + ".input_max")[0]);
    const Mat m = w.mat(name + ".linear.weight");
    Vec out(m.size());
    for (std::size_t o = 0; o < m.size(); ++o) out[o] = std::inner_product(in.begin(), in.end(), m[o].begin(), 0.0);
    if (clipped)
      for (double& v : out) v = std::clamp(v, w.vec(name + ".output_min")[0], w.vec(name + ".output_max")[0]);
    return out;
  };
  auto plain = [&](const std::string& name, const Vec& x) {
    const Mat m = w.mat(name);
    Vec out(m.size());
    for (std::size_t o = 0; o < m.size(); ++o) out[o] = std::inner_product(x.begin(), x.end(), m[o].begin(), 0.0);
    return out;
  };

  // Patches in row-major order; each vector runs over rows, columns,
  // channels, values mapped to 2·(x − 0.5).
  const std::int64_t Hp = height / p, Wp = width / p, N = Hp * Wp;
  const auto& table = w.vec(t + "patch_embedder.position_embedding_table");
  // The table holds S column embeddings, then S row embeddings, so its length gives S. Neither
  // side of the grid may exceed S patches.
  const std::int64_t S = static_cast<std::int64_t>(table.size()) / (2 * V);
  std::vector<Vec> x(static_cast<std::size_t>(N));
  for (std::int64_t r = 0; r < Hp; ++r)
    for (std::int64_t col = 0; col < Wp; ++col) {
      // pixels is laid out channel by channel: with height 4, width 6 and p = 2, channel 1, r = 1,
      // col = 2, i = 0, j = 1 reads (4 + 2) × 6 + 5 = 41.
      Vec patch;
      for (std::int64_t i = 0; i < p; ++i)
        for (std::int64_t j = 0; j < p; ++j)
          for (std::int64_t ch = 0; ch < 3; ++ch)
            patch.push_back(2.0 * (pixels[(ch * height + r * p + i) * width + col * p + j] - 0.5));
      Vec h = plain(t + "patch_embedder.input_proj.weight", patch);
      for (std::int64_t e = 0; e < V; ++e) h[e] += table[col * V + e] + table[(S + r) * V + e];
      x[static_cast<std::size_t>(r * Wp + col)] = h;
    }

  // Rotates one head: the column turns the first half, the row the second,
  // each half in pairs (i, i + w/2).
  auto rotate = [&](Vec& v, std::int64_t column, std::int64_t row) {
    const std::int64_t half = d / 2;
    for (std::int64_t a = 0; a < 2; ++a) {
      const double position = static_cast<double>(a == 0 ? column : row);
      for (std::int64_t i = 0; i < half / 2; ++i) {
        // With d = 8 and base 100 the two angles are position / 1 and position / 10; the column
        // turns pairs (0, 2) and (1, 3), the row (4, 6) and (5, 7).
        const double angle = position / std::pow(base, 2.0 * static_cast<double>(i) / static_cast<double>(half));
        const std::size_t lo = static_cast<std::size_t>(a * half + i), hi = lo + static_cast<std::size_t>(half / 2);
        const double u = v[lo], z = v[hi];
        v[lo] = u * std::cos(angle) - z * std::sin(angle);
        v[hi] = z * std::cos(angle) + u * std::sin(angle);
      }
    }
  };

  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string l = t + "encoder.layers." + std::to_string(layer) + ".";
    auto weight = [&](const std::string& name) { return &w.vec(l + name + ".weight"); };
    // Queries, keys and values of the whole grid are taken before the second loop rewrites x[n];
    // in a single loop, later patches would attend to already updated ones.
    std::vector<std::vector<Vec>> q(N), k(N), v(N);
    for (std::int64_t n = 0; n < N; ++n) {
      const Vec in = norm(x[n], weight("input_layernorm"), eps);
      const Vec q0 = linear(l + "self_attn.q_proj", in), k0 = linear(l + "self_attn.k_proj", in),
                v0 = linear(l + "self_attn.v_proj", in);
      for (std::int64_t h = 0; h < heads; ++h) {
        // The norm's weight scales each place separately, so it has to act before the rotation
        // mixes the pairs.
        Vec one = norm(Vec(q0.begin() + h * d, q0.begin() + (h + 1) * d), weight("self_attn.q_norm"), eps);
        rotate(one, n % Wp, n / Wp);
        q[n].push_back(one);
      }
      for (std::int64_t h = 0; h < kvHeads; ++h) {
        Vec one = norm(Vec(k0.begin() + h * d, k0.begin() + (h + 1) * d), weight("self_attn.k_norm"), eps);
        rotate(one, n % Wp, n / Wp);
        k[n].push_back(one);
        v[n].push_back(norm(Vec(v0.begin() + h * d, v0.begin() + (h + 1) * d), nullptr, eps));
      }
    }
    for (std::int64_t n = 0; n < N; ++n) {
      Vec attended;
      for (std::int64_t h = 0; h < heads; ++h) {
        // Query heads share key and value heads in runs: with 4 heads and 2 kvHeads, heads 0 and 1
        // use group 0, heads 2 and 3 group 1. heads must be a multiple of kvHeads.
        const std::size_t g = static_cast<std::size_t>(h / (heads / kvHeads));
        // The dot products enter the softmax without a division by √d.
        Vec scores;
        for (std::int64_t m = 0; m < N; ++m)
          scores.push_back(std::inner_product(q[n][h].begin(), q[n][h].end(), k[m][g].begin(), 0.0));
        // Subtracting the largest score makes the largest exponential 1, which rules out overflow
        // and leaves the ratios unchanged.
        const double top = *std::max_element(scores.begin(), scores.end());
        double total = 0;
        for (double& s : scores) total += (s = std::exp(s - top));
        Vec out(static_cast<std::size_t>(d), 0.0);
        for (std::int64_t m = 0; m < N; ++m)
          for (std::int64_t e = 0; e < d; ++e) out[e] += scores[m] / total * v[m][g][e];
        attended.insert(attended.end(), out.begin(), out.end());
      }
      // The branch is normalised again before it is added, so attention and feed-forward each have
      // a norm on both sides.
      const Vec h = add(x[n], norm(linear(l + "self_attn.o_proj", attended), weight("post_attention_layernorm"), eps));
      const Vec in = norm(h, weight("pre_feedforward_layernorm"), eps);
      const Vec gate = linear(l + "mlp.gate_proj", in), up = linear(l + "mlp.up_proj", in);
      Vec hidden(gate.size());
      for (std::size_t i = 0; i < gate.size(); ++i) hidden[i] = gelu(gate[i]) * up[i];
      x[n] = add(h, norm(linear(l + "mlp.down_proj", hidden), weight("post_feedforward_layernorm"), eps));
    }
  }

  // Cells of k × k patches, numbered row by row; cells past n are dropped.
  const std::int64_t n = std::max<std::int64_t>(N / (K * K), 1);
  std::vector<Vec> pooled;
  if (n >= N) {
    pooled = x;
  } else {
    const std::int64_t k = std::max<std::int64_t>(static_cast<std::int64_t>(std::sqrt(static_cast<double>(N / n))), 1);
    const std::int64_t perRow = std::max<std::int64_t>(Wp / k, 1);
    pooled.assign(static_cast<std::size_t>(n), Vec(static_cast<std::size_t>(V), 0.0));
    for (std::int64_t m = 0; m < N; ++m) {
      const std::int64_t cell = (m % Wp) / k + perRow * ((m / Wp) / k);
      if (cell >= n) continue;
      for (std::int64_t e = 0; e < V; ++e) pooled[cell][e] += x[m][e] / static_cast<double>(k * k);
    }
  }
  std::vector<std::vector<double>> out;
  for (Vec& y : pooled) {
    for (std::int64_t e = 0; e < V; ++e) {
      // The standardising takes the scaled value, so this comes first. Without it, the weightless
      // norm below cancels the factor again, apart from the effect of eps.
      y[e] *= std::sqrt(static_cast<double>(V));
      if (standardize) y[e] = (y[e] - w.vec(t + "std_bias")[e]) * w.vec(t + "std_scale")[e];
    }
    out.push_back(plain("model.embed_vision.embedding_projection.weight", norm(y, nullptr, eps)));
  }
  return out;
}

}  // namespace Gemma4Testing
