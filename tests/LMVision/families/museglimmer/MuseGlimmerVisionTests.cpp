// The MuseGlimmer vision tower and adapter: the window plan (the 40 × 40
// grid with s = 32, a grid inside one window), the resampling weights (the
// identity at the table's own size), the merge order, the whole tower on
// two small pictures against an independent double-precision pass (windows
// and frames worked out per patch, not from the plan), and the refusals.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerVision.hpp>

#include "LMText/ReferenceMath.hpp"

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using arrays::Array;
using LMCommon::PlainValue;
using LMCommon::THW;
using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;
namespace Vision = LMVision::MuseGlimmerVision;

namespace MuseGlimmerVisionTesting {

THW grid(std::int64_t t, std::int64_t h, std::int64_t w) { return THW(t, h, w); }

TEST(MuseGlimmerWindows, FortyByFortyMakesFourWindows) {
  const Vision::WindowPlan plan = Vision::windowIndex({grid(1, 40, 40)}, 32);
  EXPECT_EQ(plan.boundaries, (std::vector<std::int64_t>{0, 1024, 1280, 1536, 1600}));
  ASSERT_EQ(plan.permutation.size(), 1600u);
  EXPECT_EQ(plan.permutation[0], 0);
  EXPECT_EQ(plan.permutation[31], 31);
  EXPECT_EQ(plan.permutation[32], 40);      // second row of the first window
  EXPECT_EQ(plan.permutation[1024], 32);    // the first window to its right
  EXPECT_EQ(plan.permutation[1280], 1280);  // row 32, column 0
  EXPECT_EQ(plan.permutation[1599], 1599);

  const Vision::WindowPlan small = Vision::windowIndex({grid(1, 20, 32)}, 32);
  EXPECT_EQ(small.boundaries, (std::vector<std::int64_t>{0, 640}));
  EXPECT_TRUE(small.permutation.empty());
  EXPECT_EQ(Vision::frameBoundaries({grid(2, 2, 4), grid(1, 4, 4)}), (std::vector<std::int64_t>{0, 8, 16, 32}));
}

TEST(MuseGlimmerWindows, ResamplingAtTheTablesOwnSizeIsTheIdentity) {
  for (const Vision::AxisSample& s : Vision::bilinearAxisSamples(32, 32)) {
    EXPECT_EQ(s.fraction, 0.0f);
    EXPECT_TRUE(s.firstInside);
  }
  const auto samples = Vision::bilinearAxisSamples(32, 32);
  for (std::int64_t i = 0; i < 32; ++i) EXPECT_EQ(samples[i].first, i);
  // Halving: the first sample sits a quarter step before entry 0.
  const auto wide = Vision::bilinearAxisSamples(8, 4);
  EXPECT_FALSE(wide[0].firstInside);
  EXPECT_FLOAT_EQ(wide[0].fraction, 0.75f);
  EXPECT_FALSE(wide[7].secondInside);
}

TEST(MuseGlimmerWindows, MergeOrdersChannelThenRowThenColumn) {
  // Four patches of a 2 × 2 grid, two channels: patch p channel c = 10p + c.
  const Array h(std::vector<float>{0, 1, 10, 11, 20, 21, 30, 31}, {4, 2});
  const auto merged = Vision::mergePatches(h, {grid(1, 2, 2)}, 2);
  ASSERT_EQ(merged.shape(), (arrays::Shape{1, 8}));
  EXPECT_EQ(merged.toVector<float>(), (std::vector<float>{0, 10, 20, 30, 1, 11, 21, 31}));
}

LMVision::MuseGlimmerVisionConfiguration visionOf(const char* json) {
  return LMVision::MuseGlimmerVisionConfiguration::decode(PlainValue::parse(json));
}

TEST(MuseGlimmerVisionConfiguration, DefaultsAndRefusals) {
  const auto defaults = visionOf("{}");
  ASSERT_EQ(defaults.layerTypes.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i)
    EXPECT_EQ(defaults.layerTypes[i], i % 4 == 3 || i == 49 ? "full_attention" : "window_attention") << i;
  EXPECT_EQ(defaults.ropeTheta(), 10000.0f);
  EXPECT_NO_THROW(defaults.validate());
  for (const char* bad : {R"({"pos_emb_height": 32, "pos_emb_width": 16})", R"({"merge_size": 0})",
                          R"({"num_hidden_layers": 2, "layer_types": ["full_attention"]})"})
    EXPECT_THROW(visionOf(bad).validate(), LMCommon::ModelFactoryError) << bad;
}

LMVision::MuseGlimmerVisionConfiguration tinyVision() {
  return visionOf(R"({"hidden_size": 16, "intermediate_size": 20, "num_attention_heads": 2, "num_hidden_layers": 2,
      "patch_size": 2, "patch_temporal": 1, "merge_size": 2, "pos_emb_height": 4, "pos_emb_width": 4,
      "layer_types": ["window_attention", "full_attention"], "rope_parameters": {"rope_theta": 100}})");
}

std::map<std::string, Vector> museFillRandomly(arrays::nn::Module& model, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  std::map<std::string, Array> flat;
  std::map<std::string, Vector> values;
  for (const auto& [key, value] : model.flattenedParameters()) {
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    flat.emplace(key, Array(v, value.shape()));
    values.emplace(key, Vector(v.begin(), v.end()));
  }
  model.update(flat);
  return values;
}

Matrix rowsOf(const Vector& flat, std::int64_t rows) {
  const auto cols = static_cast<std::int64_t>(flat.size()) / rows;
  Matrix m(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) m[r] = Vector(flat.begin() + r * cols, flat.begin() + (r + 1) * cols);
  return m;
}

double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Where a patch sits: picture, frame, row, column.
struct Place {
  int picture, row, col;
};

// The tower in double precision, straight from its description.
Matrix referenceTower(const LMVision::MuseGlimmerVisionConfiguration& c, const std::map<std::string, Vector>& p,
                      const Matrix& pixels, const std::vector<THW>& grids) {
  namespace ref = LMTextTesting::reference;
  const std::int64_t D = c.hiddenSize, s = c.positionEmbeddingHeight, heads = c.attentionHeads, w = c.headWidth();
  std::vector<Place> places;
  for (std::size_t g = 0; g < grids.size(); ++g)
    for (int r = 0; r < grids[g].h; ++r)
      for (int col = 0; col < grids[g].w; ++col) places.push_back({static_cast<int>(g), r, col});
  const std::size_t N = places.size();
  const Matrix embed = rowsOf(p.at("patch_embedder.patch_embedding.weight"), D);
  const Matrix table = rowsOf(p.at("patch_embedder.position_embedding_table.weight"), s * s);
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
        if (y < 0 || y >= s || x < 0 || x >= s) continue;
        const double weight = (a ? dy : 1 - dy) * (b ? dx : 1 - dx);
        for (std::int64_t i = 0; i < D; ++i) h[n][i] += weight * table[y * s + x][i];
      }
    h[n] = ref::layerNorm(h[n], p.at("ln_pre.weight"), p.at("ln_pre.bias"), c.layerNormEps);
  }
  auto rotate = [&](Vector v, const Place& at) {
    const std::int64_t d = w / 2;
    Vector angles;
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
    auto together = [&](const Place& a, const Place& b) {
      if (a.picture != b.picture) return false;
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
        std::vector<std::size_t> seen;
        for (std::size_t j = 0; j < N; ++j) {
          if (!together(places[n], places[j])) continue;
          double dot = 0;
          for (std::int64_t i = 0; i < w; ++i) dot += q[n][head * w + i] * k[j][head * w + i];
          scores.push_back(dot / std::sqrt(double(w)));
          seen.push_back(j);
        }
        double top = *std::max_element(scores.begin(), scores.end()), sum = 0;
        for (double& x : scores) sum += (x = std::exp(x - top));
        for (std::size_t m = 0; m < seen.size(); ++m)
          for (std::int64_t i = 0; i < w; ++i) o[head * w + i] += scores[m] / sum * v[seen[m]][head * w + i];
      }
      const Vector pb = p.at(pre + "attn.proj.bias");
      const Vector a = ref::linear(o, rowsOf(p.at(pre + "attn.proj.weight"), D), &pb);
      next[n] = h[n];
      for (std::int64_t i = 0; i < D; ++i) next[n][i] += a[i];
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
        for (std::int64_t ch = 0; ch < D; ++ch)
          for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t cc = 0; cc < m; ++cc) token.push_back(h[start + (a * m + r) * g.w + b * m + cc][ch]);
        tokens.push_back(token);
      }
    start += g.h * g.w;
  }
  return tokens;
}

TEST(MuseGlimmerVisionModel, TheTowerOnTwoPicturesEqualsTheReference) {
  const auto config = tinyVision();
  Vision::VisionModel tower(config);
  const auto values = museFillRandomly(tower, 11);
  // A 4 × 6 grid (two windows of the 4 × 4 table side, so rows are
  // reordered) and a 2 × 2 one.
  const std::vector<THW> grids{grid(1, 4, 6), grid(1, 2, 2)};
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> flat(28 * 12);
  for (float& x : flat) x = uniform(rng);
  Matrix pixels = rowsOf(Vector(flat.begin(), flat.end()), 28);
  const Matrix want = referenceTower(config, values, pixels, grids);
  const Array got = tower(Array(flat, {28, 12}), grids);
  ASSERT_EQ(got.shape(), (arrays::Shape{7, 64}));
  const std::vector<float> values32 = got.toVector<float>();
  for (std::size_t t = 0; t < want.size(); ++t)
    for (std::size_t i = 0; i < want[t].size(); ++i)
      ASSERT_NEAR(values32[t * 64 + i], want[t][i], 2e-3) << t << "," << i;

  Vision::VisionAdapter adapter(64, 8);
  const auto adapterValues = museFillRandomly(adapter, 4);
  const std::vector<float> adapted = adapter(got).toVector<float>();
  const Matrix fc1 = rowsOf(adapterValues.at("fc1.weight"), 8), fc2 = rowsOf(adapterValues.at("fc2.weight"), 8);
  for (std::size_t t = 0; t < want.size(); ++t) {
    Vector x = LMTextTesting::reference::linear(want[t], fc1);
    for (double& e : x) e = exactGelu(e);
    x = LMTextTesting::reference::linear(x, fc2);
    for (std::size_t i = 0; i < 8; ++i) ASSERT_NEAR(adapted[t * 8 + i], exactGelu(x[i]), 5e-3);
  }
}

TEST(MuseGlimmerVisionModel, GridsItCannotMergeAndMissingGridsAreRefused) {
  Vision::VisionModel tower(tinyVision());
  museFillRandomly(tower, 1);
  const Array pixels = arrays::zeros({6, 12}, arrays::Dtype::Float32);
  EXPECT_THROW(tower(pixels, {grid(1, 2, 3)}), LMVision::VLMError);
  EXPECT_THROW(tower(pixels, {}), LMVision::VLMError);
  EXPECT_THROW(tower(pixels, {grid(1, 2, 2)}), LMVision::VLMError);  // 4 patches for 6 rows
}

}  // namespace MuseGlimmerVisionTesting
