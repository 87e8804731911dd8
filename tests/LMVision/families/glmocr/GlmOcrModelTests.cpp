// The GLM-OCR model on tiny random weights: the rotary section tables, the
// vision tower against an independent double-precision pass (one picture,
// two pictures, two frames, a non-square grid), the prompt's position table,
// the text-only, chunked and continuation paths, and the continuation
// errors raised before anything runs.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/glmocr/GlmOcrModel.hpp>

#include "LMText/ReferenceMath.hpp"

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::THW;
using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;
namespace ref = LMTextTesting::reference;

namespace {

// Must equal image_token_id in tinyConfiguration's JSON, and stays below vocab_size 300 so that it
// is a valid token id.
constexpr std::int64_t glmModelImageToken = 290;

// The sizes hang together: head_dim 16 × 0.5 gives 8 rotated values and 4 angles, which the
// sections 2 + 1 + 1 fill; a patch row holds 3 × 2 × 2 × 2 = 24 values; four patches merge to one
// feature of 32, the text hidden_size. The tests spell out 24, 32 and 4 themselves.
GlmOcrConfiguration tinyConfiguration() {
  return GlmOcrConfiguration::decode(LMCommon::PlainValue::parse(R"({
    "model_type": "glm_ocr", "image_token_id": 290, "video_token_id": 291,
    "text_config": {"hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
                    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 300,
                    "rope_parameters": {"mrope_section": [2, 1, 1], "partial_rotary_factor": 0.5}},
    "vision_config": {"depth": 2, "hidden_size": 16, "intermediate_size": 24, "num_heads": 2, "patch_size": 2,
                      "out_hidden_size": 32, "spatial_merge_size": 2, "temporal_patch_size": 2}
  })"));
}

// Draws values in the order the module lists its parameters, so one seed gives the same weights on
// each call. Norm weights scatter around 1 and biases around 0, both by 0.1. Other weights are
// divided by the root of the values per output, 1 / √32 ≈ 0.177 for a [48, 32] matrix, to keep
// activations from growing with the width.
std::map<std::string, Array> randomWeights(const arrays::nn::Module& module, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::map<std::string, Array> out;
  for (const auto& [key, placeholder] : module.flattenedParameters()) {
    const auto& shape = placeholder.shape();
    const bool norm = key.find("norm") != std::string::npos;
    const float spread = key.find("bias") != std::string::npos || norm
                             ? 0.1f
                             : 1.0f / std::sqrt(static_cast<float>(arrays::shapeSize(shape) / shape[0]));
    std::vector<float> values(static_cast<std::size_t>(arrays::shapeSize(shape)));
    for (auto& v : values)
      v = (norm && key.find("weight") != std::string::npos ? 1.0f : 0.0f) + spread * normal(random);
    out[key] = Array(values, shape);
  }
  return out;
}

std::shared_ptr<GlmOcr> tinyModel(std::uint32_t seed = 5) {
  auto model = std::make_shared<GlmOcr>(tinyConfiguration());
  model->update(randomWeights(*model, seed));
  return model;
}

std::vector<double> glmValues(const Array& a) {
  const auto f = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
  return {f.begin(), f.end()};
}

std::vector<std::int32_t> glmInts(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Int32)).toVector<std::int32_t>();
}

// --- The double-precision tower, written from the layer descriptions ---

using Weights = std::map<std::string, std::vector<double>>;

// The column count follows from the length, so rows must divide it: attn.qkv.weight has 768 values
// here, and 48 rows give 16 columns.
Matrix matrixOf(const Weights& w, const std::string& key, std::int64_t rows) {
  const auto& v = w.at(key);
  const auto cols = static_cast<std::int64_t>(v.size()) / rows;
  Matrix m(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) m[r].assign(v.begin() + r * cols, v.begin() + (r + 1) * cols);
  return m;
}

// Takes one row per patch, in window order, and returns one row per window of m² patches. Weight
// keys are those of the vision model itself, without a prefix. The number of rows must be the sum
// of t × h × w over the grids, since ids and frameOf are indexed by patch.
Matrix referenceTower(const GlmOcrConfiguration::VisionConfiguration& c, const Weights& w, const Matrix& patches,
                      const std::vector<THW>& grids) {
  const std::int64_t hidden = c.hiddenSize, heads = c.numHeads, hd = hidden / heads, m = c.spatialMergeSize;
  const std::int64_t P = c.patchSize, T = c.temporalPatchSize, C = 3;
  const double eps = 1e-5;
  // Patch embedding: the weight is [hidden, T, P, P, C], the rows C, T, P, P.
  const auto& pw = w.at("patch_embed.proj.weight");
  Matrix x;
  for (const Vector& row : patches) {
    // Starts from a copy of the bias and adds the products to it. Weight and row order the same
    // values differently: with T = P = 2, channel 1, t = 0, i = 2 is at 2 × 3 + 1 = 7 in the
    // weight and at 2 × 4 + 2 = 10 in the row.
    Vector out(w.at("patch_embed.proj.bias"));
    for (std::int64_t o = 0; o < hidden; ++o)
      for (std::int64_t ch = 0; ch < C; ++ch)
        for (std::int64_t t = 0; t < T; ++t)
          for (std::int64_t i = 0; i < P * P; ++i)
            out[o] += pw[(((o * T + t) * P * P) + i) * C + ch] * row[(ch * T + t) * P * P + i];
    x.push_back(out);
  }
  // Row and column ids in window order, frame boundaries.
  std::vector<std::pair<int, int>> ids;
  // The count runs on across pictures, so two pictures, or two frames of one picture, never share
  // a number, and the attention can compare this one value.
  std::vector<std::int64_t> frameOf;
  std::int64_t frame = 0;
  for (const THW& g : grids)
    for (std::int64_t t = 0; t < g.t; ++t, ++frame)
      for (std::int64_t wr = 0; wr < g.h / m; ++wr)
        for (std::int64_t wc = 0; wc < g.w / m; ++wc)
          for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t cc = 0; cc < m; ++cc) {
              // In a 4 × 4 grid with m = 2, patch 4 opens the second window and gets row 0, column
              // 2. The ids start afresh for each frame.
              ids.emplace_back(static_cast<int>(wr * m + r), static_cast<int>(wc * m + cc));
              frameOf.push_back(frame);
            }
  const std::int64_t quarter = hd / 4;
  auto rotate = [&](Vector v, std::size_t n) {
    // Angles: row id × f_j then column id × f_j (j < hd/4), the table written twice.
    Vector angle(static_cast<std::size_t>(hd));
    for (std::int64_t j = 0; j < quarter; ++j) {
      const double f = 1.0 / std::pow(10000.0, 2.0 * static_cast<double>(j) / static_cast<double>(hd / 2));
      // For hd = 8 the frequencies are 1 and 0.01, so a patch at row 2, column 3 gets the angles
      // 2, 0.02, 3, 0.03 and the same four again.
      angle[j] = angle[j + hd / 2] = ids[n].first * f;
      angle[quarter + j] = angle[quarter + j + hd / 2] = ids[n].second * f;
    }
    Vector out(v.size());
    for (std::int64_t i = 0; i < hd; ++i) {
      // Value i turns with value i + hd/2, which carries the same angle. Writing to out keeps both
      // old values in v for the second half of the pair.
      const double turned = i < hd / 2 ? -v[i + hd / 2] : v[i - hd / 2];
      out[i] = v[i] * std::cos(angle[i]) + turned * std::sin(angle[i]);
    }
    return out;
  };
  const std::size_t N = x.size();
  for (std::int64_t b = 0; b < c.depth; ++b) {
    const std::string p = "blocks." + std::to_string(b) + ".";
    // Taken for all patches while x still holds the block's input, so the additions to x further
    // down cannot leak into the attention.
    Matrix qkv;
    for (const Vector& row : x) {
      const Vector& bias = w.at(p + "attn.qkv.bias");
      qkv.push_back(ref::linear(ref::rmsNorm(row, w.at(p + "norm1.weight"), eps),
                                matrixOf(w, p + "attn.qkv.weight", 3 * hidden), &bias));
    }
    // A qkv row holds query, key and value, each of hidden values and cut into heads: with hidden
    // 16 and hd 8, the key of head 1 is at 24 to 31. Query and key are normalised before they are
    // rotated, as the norm's weight scales each place on its own; values get neither.
    auto head = [&](std::size_t n, int which, std::int64_t h) {
      Vector v(qkv[n].begin() + which * hidden + h * hd, qkv[n].begin() + which * hidden + (h + 1) * hd);
      if (which == 0) return rotate(ref::rmsNorm(v, w.at(p + "attn.q_norm.weight"), eps), n);
      if (which == 1) return rotate(ref::rmsNorm(v, w.at(p + "attn.k_norm.weight"), eps), n);
      return v;
    };
    Matrix attended(N, Vector(static_cast<std::size_t>(hidden)));
    for (std::int64_t h = 0; h < heads; ++h)
      for (std::size_t n = 0; n < N; ++n) {
        const Vector q = head(n, 0, h);
        std::vector<double> scores;
        std::vector<std::size_t> keys;
        for (std::size_t k = 0; k < N; ++k) {
          // Attention stays within a frame. The patch itself always qualifies, so scores is never
          // empty when its largest entry is read.
          if (frameOf[k] != frameOf[n]) continue;
          const Vector kv = head(k, 1, h);
          double s = 0;
          for (std::int64_t i = 0; i < hd; ++i) s += q[i] * kv[i];
          scores.push_back(s / std::sqrt(static_cast<double>(hd)));
          keys.push_back(k);
        }
        const double top = *std::max_element(scores.begin(), scores.end());
        double total = 0;
        for (double& s : scores) total += (s = std::exp(s - top));
        // scores[j] belongs to patch keys[j]: patches of other frames were skipped, so j need not
        // be the patch index.
        for (std::size_t j = 0; j < keys.size(); ++j) {
          const Vector v = head(keys[j], 2, h);
          for (std::int64_t i = 0; i < hd; ++i) attended[n][h * hd + i] += scores[j] / total * v[i];
        }
      }
    for (std::size_t n = 0; n < N; ++n) {
      const Vector& pb = w.at(p + "attn.proj.bias");
      const Vector o = ref::linear(attended[n], matrixOf(w, p + "attn.proj.weight", hidden), &pb);
      for (std::int64_t i = 0; i < hidden; ++i) x[n][i] += o[i];
      // The second norm reads x with the attention output already in it; in these blocks a norm
      // precedes each part and the branch is added unnormalised.
      const Vector h2 = ref::rmsNorm(x[n], w.at(p + "norm2.weight"), eps);
      const Vector &gb = w.at(p + "mlp.gate_proj.bias"), &ub = w.at(p + "mlp.up_proj.bias"),
                   &db = w.at(p + "mlp.down_proj.bias");
      const Vector gate = ref::linear(h2, matrixOf(w, p + "mlp.gate_proj.weight", c.intermediateSize), &gb);
      const Vector up = ref::linear(h2, matrixOf(w, p + "mlp.up_proj.weight", c.intermediateSize), &ub);
      Vector inner(gate.size());
      for (std::size_t i = 0; i < gate.size(); ++i) inner[i] = ref::silu(gate[i]) * up[i];
      const Vector down = ref::linear(inner, matrixOf(w, p + "mlp.down_proj.weight", hidden), &db);
      for (std::int64_t i = 0; i < hidden; ++i) x[n][i] += down[i];
    }
  }
  for (Vector& row : x) row = ref::rmsNorm(row, w.at("post_layernorm.weight"), eps);
  // Downsample: weight [out, m, m, hidden] over each window of m² rows.
  const std::int64_t out = c.outHiddenSize, inner = out * 3;
  const auto& dw = w.at("downsample.weight");
  Matrix features;
  for (std::size_t win = 0; win < N / (m * m); ++win) {
    Vector f(w.at("downsample.bias"));
    // k counts a window's patches row by row, the order in which ids were laid out, so m²
    // neighbouring rows of x are one window; 16 patches give 4 features.
    for (std::int64_t o = 0; o < out; ++o)
      for (std::int64_t k = 0; k < m * m; ++k)
        for (std::int64_t i = 0; i < hidden; ++i) f[o] += dw[(o * m * m + k) * hidden + i] * x[win * m * m + k][i];
    Vector projected = ref::linear(f, matrixOf(w, "merger.proj.weight", out));
    // A layer norm with bias, where the blocks use root-mean-square norms; the GELU after it is
    // the erf form, not the tanh approximation.
    projected = ref::layerNorm(projected, w.at("merger.post_projection_norm.weight"),
                               w.at("merger.post_projection_norm.bias"), 1e-5);
    for (double& v : projected) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    const Vector gate = ref::linear(projected, matrixOf(w, "merger.gate_proj.weight", inner));
    const Vector up = ref::linear(projected, matrixOf(w, "merger.up_proj.weight", inner));
    Vector mixed(gate.size());
    for (std::size_t i = 0; i < gate.size(); ++i) mixed[i] = ref::silu(gate[i]) * up[i];
    features.push_back(ref::linear(mixed, matrixOf(w, "merger.down_proj.weight", out)));
  }
  return features;
}

}  // namespace

TEST(GlmOcrLanguage, RotarySectionsFollowTheirStreamsAndCycle) {
  // dim/2 = 8 frequencies; each table entry's angle reveals which stream it used
  // (positions T = 1, H = 100, W = 10000 for one token).
  const struct {
    // Sections are dealt to the streams T, H, W in turn. In the second case W takes the five
    // frequencies left after 2 + 1; in the third, sections four and five go back to T and H, and 2
    // + 2 + 2 + 1 + 1 covers the 8 frequencies.
    std::vector<std::int64_t> sections;
    std::vector<int> streams;  // per frequency
  } cases[] = {
      {{2, 3, 3}, {0, 0, 1, 1, 1, 2, 2, 2}},
      {{2, 1, 1}, {0, 0, 1, 2, 2, 2, 2, 2}},  // the last section is never a split point
      {{2, 2, 2, 1, 1}, {0, 0, 1, 1, 2, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    GlmOcrConfiguration configuration = tinyConfiguration();
    auto& text = configuration.textConfiguration;
    text.headDim = 16;
    // Overrides the tiny configuration's 0.5, so the whole head of 16 is rotated and there are 8
    // frequencies.
    text.ropeParameters._partialRotaryFactor = 1.0f;
    text.ropeParameters.mropeSection = c.sections;
    const GlmOcrLanguage::RotaryEmbedding rotary(text);
    const Array positions(std::vector<std::int32_t>{1, 100, 10000}, {3, 1, 1});
    const auto [cos, sin] = rotary(arrays::zeros({1, 1, 32}, arrays::Dtype::Float32), positions);
    ASSERT_EQ(cos.shape(), (arrays::Shape{1, 1, 16}));
    const std::vector<double> s = glmValues(sin), co = glmValues(cos);
    const double streamPosition[] = {1, 100, 10000};
    for (std::size_t i = 0; i < 8; ++i) {
      // In the first case frequency 2 uses H: 100 / 10000^(4/16) = 10. The positions lie a factor
      // of 100 apart, so a wrong stream gives a clearly different angle.
      const double angle = streamPosition[c.streams[i]] / std::pow(10000.0, 2.0 * static_cast<double>(i) / 16.0);
      EXPECT_NEAR(s[i], std::sin(angle), 2e-3) << "frequency " << i;
      EXPECT_NEAR(co[i + 8], std::cos(angle), 2e-3) << "frequency " << i;
    }
  }
}

TEST(GlmOcrLanguage, PairsTurnTogetherAndTheUnrotatedFeaturesPass) {
  // Width 8, rotated 4: pairs (0,1) and (2,3) turn by angles a0 and a1, 4..7 pass.
  const Array q = arrays::reshape(arrays::arange(1.0, 9.0, 1.0, arrays::Dtype::Float32), {1, 1, 1, 8});
  const double a0 = 0.3, a1 = 1.1;
  // The table lists both angles twice, yet neighbours turn together here, unlike the vision tower,
  // where value i pairs with i + hd/2. With a0 = 0.3 the first result is 1 × 0.9553 − 2 × 0.2955 ≈
  // 0.364.
  const std::vector<float> angles{static_cast<float>(a0), static_cast<float>(a1), static_cast<float>(a0),
                                  static_cast<float>(a1)};
  const Array table(angles, {1, 1, 4});
  const auto [rq, rk] = GlmOcrLanguage::applyMultimodalRotaryEmbedding(q, q, arrays::cos(table), arrays::sin(table));
  const std::vector<double> r = glmValues(rq);
  const double expected[] = {1 * std::cos(a0) - 2 * std::sin(a0),
                             2 * std::cos(a0) + 1 * std::sin(a0),
                             3 * std::cos(a1) - 4 * std::sin(a1),
                             4 * std::cos(a1) + 3 * std::sin(a1),
                             5,
                             6,
                             7,
                             8};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(r[i], expected[i], 1e-5) << i;
}

TEST(GlmOcrVision, WindowIdsAndFrameBoundaries) {
  const auto model = tinyModel();
  // hd = 8: the table holds 2 row angles then 2 column angles per patch.
  const std::vector<double> table = glmValues(model->visionModel().rotaryPositionEmbedding({{1, 4, 4}}));
  const int rows[] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
  const int cols[] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
  ASSERT_EQ(table.size(), 16u * 4u);
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_NEAR(table[n * 4 + 0], rows[n], 1e-6) << n;  // frequency 1 for j = 0
    EXPECT_NEAR(table[n * 4 + 2], cols[n], 1e-6) << n;
  }
  EXPECT_EQ(GlmOcrVision::cumulativeSequenceLengths({{1, 4, 4}}), (std::vector<std::int64_t>{0, 16}));
  // Each frame adds its h × w patches as a segment of its own: two frames of 16, then one of 12,
  // end at 44.
  EXPECT_EQ(GlmOcrVision::cumulativeSequenceLengths({{2, 4, 4}, {1, 2, 6}}),
            (std::vector<std::int64_t>{0, 16, 32, 44}));
  // A non-square grid reaches the 8th rotary position.
  const std::vector<double> wide = glmValues(model->visionModel().rotaryPositionEmbedding({{1, 4, 8}}));
  EXPECT_NEAR(*std::max_element(wide.begin(), wide.end()), 7.0, 1e-6);
}

TEST(GlmOcrVision, TheTowerMatchesADoublePrecisionPass) {
  const auto model = tinyModel(9);
  const auto& vision = model->configuration().visionConfiguration;
  Weights weights;
  // Both passes use the same weights: the reference gets them from the model under test, under the
  // vision model's own key names.
  for (const auto& [key, value] : model->visionModel().flattenedParameters()) weights[key] = glmValues(value);
  const std::vector<std::vector<THW>> cases = {{{1, 4, 4}}, {{1, 4, 4}, {1, 2, 6}}, {{2, 4, 4}}, {{1, 4, 8}}};
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  for (const auto& grids : cases) {
    std::int64_t n = 0;
    for (const THW& g : grids) n += g.t * g.h * g.w;
    const std::int64_t width = 3 * 2 * 2 * 2;
    std::vector<float> pixels(static_cast<std::size_t>(n * width));
    for (auto& v : pixels) v = normal(random);
    Matrix rows(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) rows[r].assign(pixels.begin() + r * width, pixels.begin() + (r + 1) * width);
    const Array out = model->visionModel()(Array(pixels, {n, width}), grids);
    const Matrix expected = referenceTower(vision, weights, rows, grids);
    ASSERT_EQ(out.shape(), (arrays::Shape{n / 4, 32}));
    const std::vector<double> got = glmValues(out);
    double worst = 0;
    for (std::size_t r = 0; r < expected.size(); ++r)
      for (std::size_t i = 0; i < 32; ++i) worst = std::max(worst, std::abs(got[r * 32 + i] - expected[r][i]));
    EXPECT_LT(worst, 2e-4) << grids.size() << " grids, first t = " << grids[0].t << " w = " << grids[0].w;
  }
}

TEST(GlmOcrModel, PositionsOfAPromptWithAPicture) {
  const auto model = tinyModel();
  const std::int32_t I = glmModelImageToken;
  const Array ids(std::vector<std::int32_t>{5, 6, I, I, I, I, 7}, {1, 7});
  // A 4 × 4 grid merges to 2 × 2 features, hence four placeholders. They start at position 2: T
  // stays there while H and W run over 2 and 3. Text resumes one past the largest, at 4, and delta
  // is the next position less the token count, 5 − 7 = −2.
  const auto [positions, delta] = model->ropeIndex(ids, {{1, 4, 4}}, 0);
  EXPECT_EQ(glmInts(positions), (std::vector<std::int32_t>{0, 1, 2, 2, 2, 2, 4,  //
                                                           0, 1, 2, 2, 3, 3, 4,  //
                                                           0, 1, 2, 3, 2, 3, 4}));
  EXPECT_EQ(delta, -2);
  // Text only: the plain positions from the start, delta = start.
  const auto [plain, start] = model->ropeIndex(Array(std::vector<std::int32_t>{1, 2, 3}, {1, 3}), {}, 18);
  EXPECT_EQ(glmInts(plain), (std::vector<std::int32_t>{18, 19, 20, 18, 19, 20, 18, 19, 20}));
  EXPECT_EQ(start, 18);
  // Grids that the prompt does not hold are refused with the counts.
  EXPECT_THROW(model->ropeIndex(ids, {{1, 4, 4}, {1, 2, 2}}, 0), VLMError);
  EXPECT_THROW(model->ropeIndex(ids, {{1, 4, 8}}, 0), VLMError);
}

namespace {

// std::get throws when prepare returned another alternative, which fails the test at that point.
// The reference points into result, so result has to outlive it.
const LMCommon::LMOutput& outputOf(const LMCommon::PrepareResult& result) {
  return std::get<LMCommon::LMOutput>(result.value);
}

// Empty when there is no state or no stored delta, so a comparison with 0 tells a stored 0 from a
// missing one.
std::optional<std::int32_t> storedDelta(const LMCommon::LMOutput& out) {
  const auto delta = out.state ? out.state->get(GlmOcrLanguage::ropeDeltasKey()) : std::nullopt;
  if (!delta) return std::nullopt;
  return glmInts(*delta).at(0);
}

std::vector<double> glmLastRow(const Array& logits) {
  return glmValues(arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1)));
}

// Lists of unequal length start at 1e9, far above the tolerances used, so a wrong shape cannot
// pass as a small gap.
double largestGap(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = a.size() == b.size() ? 0 : 1e9;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

LMCommon::PrefillParameters glmSteps(std::int64_t size) {
  LMCommon::PrefillParameters p;
  p.stepSize = size;
  return p;
}

// The grid is fixed at 1 × 4 × 4, so patches has to be 16 for pixels and grid to agree. The same
// seed gives the same picture, which lets two runs be compared.
LMInput pictureInput(const std::vector<std::int32_t>& ids, std::int64_t patches, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> pixels(static_cast<std::size_t>(patches * 24));
  for (auto& v : pixels) v = normal(random);
  return LMInput(LMInput::Text(Array(ids, {1, static_cast<std::int64_t>(ids.size())})),
                 LMInput::ProcessedImage{Array(pixels, {patches, 24}), std::nullopt, std::vector<THW>{{1, 4, 4}}});
}

}  // namespace

TEST(GlmOcrModel, TextOnlyChunkedAndContinuedPromptsAgree) {
  const auto model = tinyModel();
  const std::vector<std::int32_t> prompt{3, 14, 15, 92, 65, 35, 89, 79, 32, 38};
  // Single pass: no stored table, delta 0.
  auto cache = model->newCache(nullptr);
  const auto single = model->prepare(LMInput(Array(prompt, {1, 10})), cache, std::nullopt, glmSteps(512));
  EXPECT_EQ(storedDelta(outputOf(single)), 0);
  EXPECT_FALSE(outputOf(single).state->get(GlmOcrLanguage::precomputedPositionIdsKey()));
  // Chunks of 3 give the same last logits.
  auto chunkCache = model->newCache(nullptr);
  const auto chunked = model->prepare(LMInput(Array(prompt, {1, 10})), chunkCache, std::nullopt, glmSteps(3));
  EXPECT_LT(largestGap(glmLastRow(outputOf(single).logits), glmLastRow(outputOf(chunked).logits)), 1e-4);
  EXPECT_EQ(chunkCache.front()->offset(), 10);

  // A continuation of 5 tokens with a stored delta of −2: positions from 8,
  // the delta kept; a decoding step on the same state lands where the
  // continuation's last token did.
  LMCommon::LMOutput::State state;
  // Set by hand, since the first pass stored 0: the test shows that the state passed in decides
  // the positions.
  state.set(GlmOcrLanguage::ropeDeltasKey(), std::optional<Array>(Array::scalar(-2.0, arrays::Dtype::Int32)));
  const std::vector<std::int32_t> more{11, 12, 13, 14, 15};
  // cache still holds the 10 prompt tokens, so the new ones take 10 − 2 = 8 up to 12 as positions.
  const auto continued = model->prepare(LMInput(Array(more, {1, 5})), cache, state, glmSteps(512));
  EXPECT_EQ(storedDelta(outputOf(continued)), -2);
  EXPECT_EQ(cache.front()->offset(), 15);

  auto stepCache = model->newCache(nullptr);
  (void)model->prepare(LMInput(Array(prompt, {1, 10})), stepCache, std::nullopt, glmSteps(512));
  (void)model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{11, 12, 13, 14}, {1, 4})), &stepCache,
                              state);
  // This cache now holds 14 tokens, so the last one gets position 14 − 2 = 12, the same as in the
  // continuation above.
  const auto stepped =
      model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{15}, {1, 1})), &stepCache, state);
  EXPECT_LT(largestGap(glmLastRow(outputOf(continued).logits), glmLastRow(stepped.logits)), 1e-4);
}

TEST(GlmOcrModel, APictureRunsOnceAndItsChunksSliceTheStoredPositions) {
  const auto model = tinyModel();
  const std::int32_t I = glmModelImageToken;
  const std::vector<std::int32_t> ids{5, 6, I, I, I, I, 7, 8, 9};
  auto oneCache = model->newCache(nullptr);
  const auto one = model->prepare(pictureInput(ids, 16, 1), oneCache, std::nullopt, glmSteps(512));
  // The last text position is 6, so the delta is 7 − 9 = −2.
  EXPECT_EQ(storedDelta(outputOf(one)), -2);
  // A prompt with a picture stores its position table, where the text-only prompt above stored
  // none.
  ASSERT_TRUE(outputOf(one).state->get(GlmOcrLanguage::precomputedPositionIdsKey()));
  auto chunkCache = model->newCache(nullptr);
  // Chunks of 2 tokens cannot hold the run of 4 placeholders, so features and positions both have
  // to be cut at matching places.
  const auto chunked = model->prepare(pictureInput(ids, 16, 1), chunkCache, std::nullopt, glmSteps(2));
  EXPECT_EQ(storedDelta(outputOf(chunked)), -2);
  EXPECT_LT(largestGap(glmLastRow(outputOf(one).logits), glmLastRow(outputOf(chunked).logits)), 1e-4);
  // The next step reads positions past the table's end from the delta.
  const auto a =
      model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{4}, {1, 1})), &oneCache, outputOf(one).state);
  const auto b = model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{4}, {1, 1})), &chunkCache,
                                       outputOf(chunked).state);
  EXPECT_LT(largestGap(glmLastRow(a.logits), glmLastRow(b.logits)), 1e-4);

  // A placeholder count that differs from the features is refused by count.
  auto cache = model->newCache(nullptr);
  // Three placeholders face 16 / 4 = 4 features. Reaching the line after prepare means that
  // nothing was thrown, so it records a failure.
  try {
    (void)model->prepare(pictureInput({5, I, I, I, 7}, 16, 1), cache, std::nullopt, glmSteps(512));
    ADD_FAILURE() << "accepted";
  } catch (const VLMError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("3 image placeholder tokens but its pictures give 4 features"));
  }
}

TEST(GlmOcrModel, ContinuationErrorsComeBeforeAnythingRuns) {
  const auto model = tinyModel();
  auto cache = model->newCache(nullptr);
  (void)model->prepare(LMInput(Array(std::vector<std::int32_t>{1, 2, 3}, {1, 3})), cache, std::nullopt, glmSteps(512));
  // Returns the kind of ContinuationStateError, or nothing if f returns normally; another
  // exception type escapes and fails the test. The model name carried by the error is checked on
  // the way.
  auto kindOf = [](const std::function<void()>& f) -> std::optional<LMCommon::ContinuationStateError::Kind> {
    try {
      f();
    } catch (const LMCommon::ContinuationStateError& e) {
      EXPECT_EQ(e.model(), "GlmOcr");
      return e.kind();
    }
    return std::nullopt;
  };
  using Kind = LMCommon::ContinuationStateError::Kind;
  // With 3 tokens cached and no state, the delta and so the next position are unknown. A single
  // step and a longer prepare have to refuse alike.
  EXPECT_EQ(
      kindOf([&] {
        (void)model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{4}, {1, 1})), &cache, std::nullopt);
      }),
      Kind::missingState);
  EXPECT_EQ(kindOf([&] {
              (void)model->prepare(LMInput(Array(std::vector<std::int32_t>{4, 5}, {1, 2})), cache, std::nullopt,
                                   glmSteps(512));
            }),
            Kind::missingState);
  LMCommon::LMOutput::State state;
  // A valid delta, so that the two rows of the batch are the sole reason for the refusal.
  state.set(GlmOcrLanguage::ropeDeltasKey(), std::optional<Array>(Array::scalar(0.0, arrays::Dtype::Int32)));
  EXPECT_EQ(kindOf([&] {
              (void)model->prepare(LMInput(Array(std::vector<std::int32_t>{4, 5, 6, 7}, {2, 2})), cache, state,
                                   glmSteps(512));
            }),
            Kind::unsupportedBatchContinuation);
  // Still the 3 tokens of the first prompt: none of the refused calls advanced the cache.
  EXPECT_EQ(cache.front()->offset(), 3);
}

TEST(GlmOcrModel, CheckpointNamesAndConvolutionsAreAdapted) {
  const auto model = tinyModel();
  LMCommon::WeightMap weights;
  weights.emplace("model.visual.blocks.0.attn.qkv.weight", arrays::zeros({2, 2}));
  weights.emplace("model.language_model.layers.1.mlp.down_proj.weight", arrays::zeros({2, 2}));
  weights.emplace("model.language_model.layers.2.mlp.down_proj.weight", arrays::zeros({2, 2}));  // one past the last
  weights.emplace("lm_head.weight", arrays::zeros({2, 2}));
  // [32, 16, 2, 2] has to become [32, 2, 2, 16], with the 16 input channels moved to the end.
  weights.emplace("vision_tower.downsample.weight", arrays::zeros({32, 16, 2, 2}));          // channels first
  weights.emplace("vision_tower.patch_embed.proj.weight", arrays::zeros({16, 2, 2, 2, 3}));  // already last
  weights.emplace("model.visual.rotary.position_ids", arrays::zeros({2}));
  const LMCommon::WeightMap out = model->sanitize(weights);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out) keys.push_back(key);
  // The match is exact, so a weight wrongly kept fails it as surely as one lost; layer 2 and
  // position_ids have to be gone. The visual prefix becomes vision_tower, and lm_head moves under
  // language_model.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("vision_tower.blocks.0.attn.qkv.weight",
                                                  "language_model.model.layers.1.mlp.down_proj.weight",
                                                  "language_model.lm_head.weight", "vision_tower.downsample.weight",
                                                  "vision_tower.patch_embed.proj.weight"));
  EXPECT_EQ(out.at("vision_tower.downsample.weight").shape(), (arrays::Shape{32, 2, 2, 16}));
  EXPECT_EQ(out.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{16, 2, 2, 2, 3}));
}
