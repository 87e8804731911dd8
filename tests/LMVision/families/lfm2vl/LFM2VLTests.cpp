// LFM2-VL on the tiny folder, loaded through the vision model factory as the
// helper loads it: the tower on two pictures of different grids against an
// independent double-precision pass (the bicubic-resized position table and
// the rows filled past each grid included), pixel unshuffle, the checkpoint
// adaptation, the feature-count error, the configuration's refusals and the
// processor's tiling and placeholder expansion.
#include "VisionTestSupport.hpp"

#include "LMText/ReferenceMath.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/lfm2vl/LFM2VLModel.hpp>
#include <LMVision/families/lfm2vl/LFM2VLProcessor.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace VisionTesting;
using arrays::Array;
using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;
using testing::HasSubstr;

namespace {

// The same options write the model folder and produce the base JSON of the configuration test, so
// both describe one text model. The fixed seed keeps the setup the same from run to run.
tinymodel::TinyModelOptions lfm2VLText() {
  tinymodel::TinyModelOptions o;
  o.family = tinymodel::Family::lfm2;
  o.seed = 21;
  o.layers = 4;
  return o;
}

// Members are initialised in the order they are declared: the folder must exist before load writes
// into it, and the context must be loaded before its model is cast. Reordering them would break
// the constructor. The cast gives null for another model type, which is why the tests assert on
// model first.
struct LFM2VLFolder {
  ScratchFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<LMVision::LFM2VL> model;

  LFM2VLFolder() : context(load(folder)), model(std::dynamic_pointer_cast<LMVision::LFM2VL>(context.model)) {}
  // Writes the tiny checkpoint, then loads it through the shared factory from its path, so the
  // tests that use this struct also pass through the real configuration and weight loading.
  static LMCommon::ModelContext load(const ScratchFolder& folder) {
    tinymodel::writeLFM2VLFolder(folder.path(), lfm2VLText());
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  }
};

// Copies the loaded parameters into doubles under their flattened names, so the reference pass
// computes from the very weights the model uses. The cast to Float32 comes first because toVector
// reads one fixed element type.
std::map<std::string, Vector> parameterValues(const arrays::nn::Module& model) {
  std::map<std::string, Vector> out;
  for (const auto& [key, value] : model.flattenedParameters()) {
    const std::vector<float> v = arrays::astype(value, arrays::Dtype::Float32).toVector<float>();
    out[key] = Vector(v.begin(), v.end());
  }
  return out;
}

// Cuts row-major values into rows. The size must be a multiple of columns, as the last row would
// otherwise read past the end.
Matrix rowsOf(const Vector& flat, std::size_t columns) {
  Matrix m;
  for (std::size_t i = 0; i < flat.size(); i += columns) m.emplace_back(flat.begin() + i, flat.begin() + i + columns);
  return m;
}

// The cubic convolution weights (a = -0.5) of output index i of `out` from
// `in` samples, corners not aligned: the source samples within two of the
// source coordinate that lie inside the axis, weights renormalised by their
// sum.
std::vector<std::pair<std::size_t, double>> cubicTaps(std::size_t i, std::size_t in, std::size_t out) {
  // Pixel centres are aligned. Going from 4 samples to 6, output 0 lies at 0.5 * 4 / 6 - 0.5,
  // about -0.167, which is slightly before the first sample.
  const double a = -0.5, source = (static_cast<double>(i) + 0.5) * static_cast<double>(in) / out - 0.5;
  // The weight is 1 at distance 0 and 0 at distance 1, so an axis whose size does not change
  // returns its samples as they are. The support stays two samples wide when shrinking too; there
  // is no widening to smooth the result.
  auto weight = [a](double d) {
    d = std::abs(d);
    if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
    if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
    return 0.0;
  };
  std::vector<std::pair<std::size_t, double>> taps;
  double total = 0;
  // Covers the distances from just under 2 on the left to 2 on the right, at most four samples. A
  // sample exactly 2 away has weight 0, so leaving it out on the left changes nothing.
  for (auto k = static_cast<std::int64_t>(std::floor(source - 2)) + 1;
       k <= static_cast<std::int64_t>(std::floor(source + 2)); ++k) {
    // Samples outside the axis are dropped, not replaced by the edge sample. For output 0 of 4 to
    // 6, k runs from -2 to 1 and just 0 and 1 remain.
    if (k < 0 || k >= static_cast<std::int64_t>(in)) continue;
    taps.emplace_back(static_cast<std::size_t>(k), weight(static_cast<double>(k) - source));
    total += taps.back().second;
  }
  // Restores a sum of 1 after samples were dropped at a border. In the 4 to 6 example the raw
  // weights 0.9375 and -0.0579 become about 1.0658 and -0.0658.
  for (auto& tap : taps) tap.second /= total;
  return taps;
}

// The tower in double precision: patch rows [M][C·P·P] of each picture and
// its grid to the rows after the final norm, and the embeddings.
struct TowerReference {
  // Both hold one matrix per picture, with the rows filled past the grid included, so they line up
  // with the model's flattened output.
  std::vector<Matrix> embeddings, output;
};

// Works with plain loops and shares just the parameter values with the model. D is the embedding
// width and side the edge of the square position table. Pictures are handled one at a time, and
// attention has no mask: filled rows take part as queries, keys and values like real ones.
TowerReference towerReference(const std::map<std::string, Vector>& p, const std::vector<Matrix>& pictures,
                              const std::vector<std::pair<std::size_t, std::size_t>>& grids, std::size_t D,
                              std::size_t side, std::size_t heads, std::size_t layers) {
  const std::string t = "vision_tower.";
  // The patch kernel is read as a matrix with one row per output channel, so embedding a patch is
  // a linear map of its flattened values. Those values must be in the same order as the flattened
  // kernel.
  const Matrix patch = rowsOf(p.at(t + "embeddings.patch_embedding.weight"), pictures[0][0].size());
  const Vector& patchBias = p.at(t + "embeddings.patch_embedding.bias");
  const Matrix table = rowsOf(p.at(t + "embeddings.position_embedding.weight"), D);
  TowerReference r;
  for (std::size_t n = 0; n < pictures.size(); ++n) {
    const auto [h, w] = grids[n];
    // The table as side × side positions, resized to h × w.
    Matrix positions;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        Vector v(D, 0.0);
        // The two axes are resized independently and their weights multiplied, so an output
        // position blends at most 4 x 4 table entries. Table entry (sy, sx) sits at row sy * side
        // + sx.
        for (const auto& [sy, wy] : cubicTaps(y, side, h))
          for (const auto& [sx, wx] : cubicTaps(x, side, w))
            for (std::size_t d = 0; d < D; ++d) v[d] += wy * wx * table[sy * side + sx][d];
        positions.push_back(v);
      }
    Matrix x;
    for (std::size_t row = 0; row < pictures[n].size(); ++row) {
      Vector e = LMTextTesting::reference::linear(pictures[n][row], patch, &patchBias);
      // Rows past the grid have no place in the picture and take the position of its first patch.
      // They still pass through the patch map above, so their embedding is the bias plus that
      // position.
      const Vector& position = row < h * w ? positions[row] : positions[0];
      for (std::size_t d = 0; d < D; ++d) e[d] += position[d];
      x.push_back(e);
    }
    r.embeddings.push_back(x);
    const std::size_t hd = D / heads, L = x.size();
    for (std::size_t l = 0; l < layers; ++l) {
      const std::string q = t + "encoder.layers." + std::to_string(l) + ".";
      // The second argument is the layer's input width, which is the row length of its weight
      // matrix.
      auto W = [&](const std::string& name, std::size_t in) { return rowsOf(p.at(q + name + ".weight"), in); };
      auto B = [&](const std::string& name) { return &p.at(q + name + ".bias"); };
      Matrix normed;
      for (const Vector& v : x)
        normed.push_back(
            LMTextTesting::reference::layerNorm(v, p.at(q + "layer_norm1.weight"), p.at(q + "layer_norm1.bias"), 1e-6));
      // Queries, keys and values are all taken from the normalised rows, while x keeps the values
      // that the residual is added to.
      const Matrix Q = LMTextTesting::reference::linear(normed, W("self_attn.q_proj", D), B("self_attn.q_proj"));
      const Matrix K = LMTextTesting::reference::linear(normed, W("self_attn.k_proj", D), B("self_attn.k_proj"));
      const Matrix V = LMTextTesting::reference::linear(normed, W("self_attn.v_proj", D), B("self_attn.v_proj"));
      Matrix joined(L, Vector(D, 0.0));
      for (std::size_t i = 0; i < L; ++i)
        for (std::size_t hh = 0; hh < heads; ++hh) {
          // Head hh reads and writes the columns from hh * hd up to (hh + 1) * hd. With width 32
          // and 2 heads, hd is 16 and the second head covers columns 16 to 31.
          Vector scores(L);
          for (std::size_t j = 0; j < L; ++j) {
            double dot = 0;
            for (std::size_t d = 0; d < hd; ++d) dot += Q[i][hh * hd + d] * K[j][hh * hd + d];
            scores[j] = dot / std::sqrt(static_cast<double>(hd));
          }
          // Subtracting the largest score before the exponential leaves the softmax unchanged and
          // keeps exp from overflowing, as no exponent is then above 0.
          const double top = *std::max_element(scores.begin(), scores.end());
          double total = 0;
          // Replaces the score by its exponential and adds it to the total in one step; the
          // division by the total follows where the values are blended.
          for (double& s : scores) total += (s = std::exp(s - top));
          for (std::size_t j = 0; j < L; ++j)
            for (std::size_t d = 0; d < hd; ++d) joined[i][hh * hd + d] += scores[j] / total * V[j][hh * hd + d];
        }
      const Matrix attended =
          LMTextTesting::reference::linear(joined, W("self_attn.out_proj", D), B("self_attn.out_proj"));
      // The residual is added after attention has been computed for all rows, so no row sees
      // another that is already updated.
      for (std::size_t i = 0; i < L; ++i)
        for (std::size_t d = 0; d < D; ++d) x[i][d] += attended[i][d];
      for (std::size_t i = 0; i < L; ++i) {
        // The second normalisation reads x with the attention output already added, so this loop
        // has to come after the one above.
        const Vector n2 = LMTextTesting::reference::layerNorm(x[i], p.at(q + "layer_norm2.weight"),
                                                              p.at(q + "layer_norm2.bias"), 1e-6);
        Vector hidden = LMTextTesting::reference::linear(n2, W("mlp.fc1", D), B("mlp.fc1"));
        for (double& v : hidden) v = geluTanh(v);
        // The hidden width is taken from the vector just computed, so the caller need not pass the
        // size of the feed-forward layer.
        const Vector out = LMTextTesting::reference::linear(hidden, W("mlp.fc2", hidden.size()), B("mlp.fc2"));
        for (std::size_t d = 0; d < D; ++d) x[i][d] += out[d];
      }
    }
    Matrix final;
    for (const Vector& v : x)
      final.push_back(LMTextTesting::reference::layerNorm(v, p.at(t + "post_layernorm.weight"),
                                                          p.at(t + "post_layernorm.bias"), 1e-6));
    r.output.push_back(final);
  }
  return r;
}

// Walks the expected values by picture, row and column and compares them with the flat output in
// the same order. at() throws if the model returned fewer values than the reference.
double largestGap(const std::vector<float>& actual, const std::vector<Matrix>& expected) {
  double worst = 0;
  std::size_t i = 0;
  for (const Matrix& m : expected)
    for (const Vector& row : m)
      for (double v : row) worst = std::max(worst, std::abs(actual.at(i++) - v));
  return worst;
}

}  // namespace

TEST(LFM2VLVision, TheTowerOnTwoGridsEqualsAnIndependentPass) {
  LFM2VLFolder tiny;
  ASSERT_TRUE(tiny.model);
  // A 4 × 6 and a 3 × 2 grid of 4 × 4 patches, the second padded to 24
  // rows; the 4 × 4 table is enlarged for one and shrunk for the other.
  const std::vector<std::pair<std::size_t, std::size_t>> grids = {{4, 6}, {3, 2}};
  // 24 is the row count of the larger grid, and a patch holds 4 x 4 pixels of 3 channels, 48
  // values.
  const std::size_t rows = 24, values = 4 * 4 * 3;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<Matrix> pictures(2, Matrix(rows, Vector(values)));
  std::vector<float> flat;
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t r = 0; r < rows; ++r)
      for (auto& v : pictures[n][r]) {
        // The first picture fills all 24 rows, the second its first 6; the other 18 are zero, as
        // padding would leave them.
        v = r < grids[n].first * grids[n].second ? uniform(random) : 0.0;
        flat.push_back(static_cast<float>(v));
      }
  const Array pixels(flat, {2, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(values)});
  std::vector<LMVision::LFM2VLVision::PatchGrid> patchGrids;
  for (const auto& [h, w] : grids) patchGrids.emplace_back(h, w);

  // The sizes are those of the tiny tower: width 32, a 4 x 4 position table, 2 heads and 2 layers.
  const TowerReference expected = towerReference(parameterValues(*tiny.model), pictures, grids, 32, 4, 2, 2);
  const auto& tower = tiny.model->visionModel();
  const auto& embeddings = static_cast<const LMVision::LFM2VLVision::VisionEmbeddings&>(*tower.child("embeddings"));
  // The embeddings are checked apart from the final rows, so a fault in the position resizing can
  // be told from one in the encoder. The second bound is wider because rounding adds up over the
  // layers.
  EXPECT_LE(largestGap(embeddings(pixels, patchGrids).toVector<float>(), expected.embeddings), 1e-4);
  EXPECT_LE(largestGap(tower(pixels, patchGrids).toVector<float>(), expected.output), 2e-4);
  // The second picture's rows 6 to 23 carry its (0, 0) position.
  const Array positions = embeddings.positions({3, 2});
  EXPECT_EQ(positions.shape(), (arrays::Shape{6, 32}));
  const std::vector<float> embedded = embeddings(pixels, patchGrids).toVector<float>();
  // The second picture starts at flat row 24. Its rows 7 to 23 are compared with row 6 exactly,
  // without a tolerance, because they come from the same zero patch and the same position.
  for (std::size_t r = 7; r < rows; ++r)
    for (std::size_t d = 0; d < 32; ++d) EXPECT_EQ(embedded[(rows + r) * 32 + d], embedded[(rows + 6) * 32 + d]) << r;
}

TEST(LFM2VLModel, PixelUnshuffleFoldsBlocksAndPadsOddGridsWithZeroRows) {
  // An odd row count needs one zero row to reach 64; the column count is even already. Folding 2 x
  // 2 blocks then gives 32 x 32 cells of 3 * 4 = 12 channels.
  const std::int64_t rows = 63, cols = 64, c = 3;
  std::vector<float> values(static_cast<std::size_t>(rows * cols * c));
  // The values run from 1 to 1000 and are never 0, so a padded zero cannot be mistaken for input.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000 + 1);
  const Array input(values, {1, rows, cols, c});
  const Array out = LMVision::pixelUnshuffle(input, 2);
  ASSERT_EQ(out.shape(), (arrays::Shape{1, 32, 32, 12}));
  const std::vector<float> folded = out.toVector<float>();
  for (std::int64_t i = 0; i < 32; ++i)
    for (std::int64_t j = 0; j < 32; ++j)
      for (std::int64_t dr = 0; dr < 2; ++dr)
        for (std::int64_t dc = 0; dc < 2; ++dc)
          for (std::int64_t ch = 0; ch < c; ++ch) {
            const std::int64_t r = 2 * i + dr, col = 2 * j + dc;
            // Row 63 is the padded one, reached at i = 31 and dr = 1, and must read as 0.
            const float expected = r < rows ? values[static_cast<std::size_t>((r * cols + col) * c + ch)] : 0.0f;
            // Within a cell the order is row offset, column offset, then channel: dr = 1, dc = 0,
            // ch = 2 lands at (1 * 2 + 0) * 3 + 2 = 8.
            ASSERT_EQ(folded[static_cast<std::size_t>(((i * 32 + j) * 12) + (dr * 2 + dc) * c + ch)], expected)
                << i << " " << j << " " << dr << " " << dc;
          }
}

TEST(LFM2VLModel, SanitizeRewritesThePublishedKeysAndTurnsKernels) {
  LFM2VLFolder tiny;
  // Both spellings below vision_tower must lose their extra level: vision_encoder.layers becomes
  // encoder.layers, and vision_model disappears. The two convolution kernels differ in axis order,
  // to show that one already in the model's layout is left as it is.
  const LMCommon::WeightMap out = tiny.model->sanitize({
      {"model.vision_tower.vision_encoder.layers.0.mlp.fc1.weight", arrays::zeros({2})},
      {"model.vision_tower.vision_model.post_layernorm.weight", arrays::zeros({2})},
      {"model.language_model.layers.0.conv.conv.weight", arrays::zeros({1024, 1, 3})},
      {"model.language_model.layers.2.conv.conv.weight", arrays::zeros({1024, 3, 1})},
      {"model.multi_modal_projector.linear_1.weight", arrays::zeros({2})},
  });
  // Listed in sorted order because the comparison below follows the order in which the map is
  // walked.
  const std::vector<std::string> keys = {
      "language_model.model.layers.0.conv.conv.weight", "language_model.model.layers.2.conv.conv.weight",
      "multi_modal_projector.linear_1.weight", "vision_tower.encoder.layers.0.mlp.fc1.weight",
      "vision_tower.post_layernorm.weight"};
  std::vector<std::string> got;
  for (const auto& [key, value] : out) got.push_back(key);
  EXPECT_EQ(got, keys);
  // Layer 0 arrived as 1024 x 1 x 3 and is turned; layer 2 arrived as 1024 x 3 x 1 and keeps its
  // shape.
  EXPECT_EQ(out.at(keys[0]).shape(), (arrays::Shape{1024, 3, 1}));
  EXPECT_EQ(out.at(keys[1]).shape(), (arrays::Shape{1024, 3, 1}));
  try {
    // A kernel with two axes cannot be turned. The message carries the rewritten key, not the one
    // passed in.
    tiny.model->sanitize({{"model.language_model.layers.0.conv.conv.weight", arrays::zeros({1024, 3})}});
    ADD_FAILURE() << "accepted";
  } catch (const LMCommon::ModelFactoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"language_model.model.layers.0.conv.conv.weight\" must have at least 3 axes"));
  }
}

TEST(LFM2VLModel, APictureFillsItsImageTokensAndAMismatchIsRefused) {
  LFM2VLFolder tiny;
  // A 4 × 6 grid folds into 2 × 3 = 6 rows.
  std::vector<float> values(24 * 48, 0.25f);
  const Array pixels(values, {1, 24, 48});
  const auto image = static_cast<std::int32_t>(tinymodel::lfm2VLImageTokenId());
  // Six image tokens match the six feature rows, with an ordinary token on either side to show
  // that text positions are left alone.
  const std::vector<std::int32_t> six = {1, image, image, image, image, image, image, 9};
  const Array merged = tiny.model->inputEmbeddings(Array(six, {1, 8}), pixels, {{4, 6}});
  const Array features = tiny.model->imageFeatures(pixels, {{4, 6}});
  ASSERT_EQ(features.shape(), (arrays::Shape{6, 64}));
  // Positions 1 to 6 must hold the picture's features unchanged and in order, so the comparison is
  // exact. 64 is the text model's width, to which the features are projected.
  EXPECT_EQ(arrays::reshape(arrays::sliceAxis(merged, 1, 1, 7), {6, 64}).toVector<float>(), features.toVector<float>());
  // The token after the picture must keep the embedding the text stack gives it.
  const Array plain = tiny.model->stack().embed(Array(six, {1, 8}));
  EXPECT_EQ(arrays::sliceAxis(merged, 1, 7, 8).toVector<float>(), arrays::sliceAxis(plain, 1, 7, 8).toVector<float>());
  try {
    // Three tokens cannot take six rows. The call must fail with both counts in the message
    // instead of filling part of the picture.
    tiny.model->inputEmbeddings(Array(std::vector<std::int32_t>{1, image, image, image, 9}, {1, 5}), pixels, {{4, 6}});
    ADD_FAILURE() << "accepted";
  } catch (const LMVision::VLMError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Image features and image tokens do not match: tokens: 3, features 6"));
  }
}

TEST(LFM2VLConfiguration, RefusesWhatNoModelCanBeBuiltFrom) {
  // The base configuration is one the tiny folder is built from, so a refusal below can be put
  // down to the patched value.
  const std::string base = tinymodel::lfm2VLConfigJSON(lfm2VLText());
  const struct {
    const char* patch;
    const char* message;
  } cases[] = {
      {R"({"vision_config": {"num_attention_heads": 3}})", "vision_config.num_attention_heads (3) must divide"},
      {R"({"vision_config": {"num_patches": 15}})", "vision_config.num_patches (15) must be a square number"},
      {R"({"vision_config": {"patch_size": 0}})", "vision_config.patch_size must be at least 1 (got 0)"},
      {R"({"downsample_factor": 0})", "downsample_factor must be at least 1 (got 0)"},
      {R"({"text_config": {"full_attn_idxs": [-1]}})", "the first full_attn_idxs entry must not be negative (got -1)"},
      {R"({"text_config": {"num_attention_heads": 5}})", "num_attention_heads (5) must divide hidden_size (64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    nlohmann::json json = nlohmann::json::parse(base);
    // A merge patch replaces the named keys and keeps their neighbours, so a patch to one
    // vision_config entry leaves the rest of that object in place.
    json.merge_patch(nlohmann::json::parse(c.patch));
    try {
      // Creates the model through the row registered for lfm2_vl. If no row had that key, nothing
      // would throw and the failure after the loop would be reported.
      for (auto& [key, create] : LMVision::VLMTypeRegistry::rows())
        if (key == "lfm2_vl") create(json.dump());
      ADD_FAILURE() << "built";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // Layer counts of vision_feature_layer, and the keys no step reads.
  const struct {
    std::int64_t layer, total, built;
  } layers[] = {{-1, 27, 27}, {0, 27, 1}, {-2, 27, 26}, {30, 27, 27}, {-40, 27, 27}};
  // A layer from 0 up needs that index plus one layers, so 0 builds 1. A negative one counts from
  // the end: -2 of 27 builds 27 - 2 + 1 = 26. Indices outside the tower, here 30 and -40, build
  // all 27.
  for (const auto& l : layers) {
    nlohmann::json json = nlohmann::json::parse(base);
    json["vision_feature_layer"] = l.layer;
    json["vision_config"]["num_hidden_layers"] = l.total;
    EXPECT_EQ(LMVision::LFM2VLConfiguration::decode(LMCommon::PlainValue::parse(json.dump())).encoderLayers(), l.built)
        << l.layer;
  }
}

TEST(LFM2VLProcessor, TilesPicturesAndExpandsEachPlaceholderRunOnce) {
  LFM2VLFolder tiny;
  // The published tiling: 512-pixel tiles of 16-pixel patches, at most 10 a
  // side, tokens reduced 2 × 2.
  LMVision::LFM2VLProcessor processor(LMVision::LFM2VLProcessorConfiguration::decode(LMCommon::PlainValue::parse("{}")),
                                      tiny.context.tokenizer);
  // 1024 x 768 takes 2 x 2 tiles of 32 patches a side, so 64 x 64 patches and 1024 tokens. 6000
  // pixels would span more than 11 tiles, and the limit holds them to 10, or 320 patches. With a
  // requested size of 448 x 448 the first picture fits one tile.
  const struct {
    std::int64_t width, height;
    std::optional<LMCommon::MediaSize> resize;
    std::int64_t rows, columns, tokens;
  } cases[] = {
      {1024, 768, std::nullopt, 64, 64, 1024},
      {300, 200, std::nullopt, 32, 32, 256},
      {6000, 400, std::nullopt, 32, 320, 2560},
      {1024, 768, LMCommon::MediaSize{448, 448}, 32, 32, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // A flat grey is enough, since the checks below look at sizes and not at pixel values.
    const LMCommon::RGBAPixelBuffer bitmap{
        c.width, c.height, std::vector<std::uint8_t>(static_cast<std::size_t>(c.width * c.height * 4), 128)};
    const auto p = processor.preprocess(LMVision::VisionImage::fromRGBA8(bitmap), c.resize);
    EXPECT_EQ(p.patchRows, c.rows);
    EXPECT_EQ(p.patchColumns, c.columns);
    // A patch row holds 16 x 16 pixels of 3 channels, 768 values; the alpha channel is not carried
    // over.
    EXPECT_EQ(p.pixels.shape(), (arrays::Shape{1, c.rows * c.columns, 768}));
    EXPECT_EQ((p.patchRows / 2) * (p.patchColumns / 2), c.tokens);
  }
  // Configurations the processor cannot use are refused naming the value.
  const struct {
    const char* json;
    const char* message;
  } refusals[] = {
      {R"({"image_mean": [0.5, 0.5]})", "image_mean must hold a value for each of red, green and blue, got 2"},
      {R"({"image_std": [0.5]})", "image_std must hold a value for each of red, green and blue, got 1"},
      {R"({"tile_size": 8})", "encoder_patch_size (16) must not exceed tile_size (8)"},
      {R"({"max_tiles": 0})", "max_tiles must lie between 1 and 65536 (got 0)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.json);
    try {
      // Decoding and construction both stand inside the try, so the refusal may come from either.
      LMVision::LFM2VLProcessor(LMVision::LFM2VLProcessorConfiguration::decode(LMCommon::PlainValue::parse(r.json)),
                                tiny.context.tokenizer);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.message));
    }
  }
  // A tile of 500 pixels holds 31 whole patches a side; its last pixels are
  // left out (the model then reports the token count it cannot meet).
  LMVision::LFM2VLProcessor odd(
      LMVision::LFM2VLProcessorConfiguration::decode(LMCommon::PlainValue::parse(R"({"tile_size": 500})")),
      tiny.context.tokenizer);
  // 500 / 16 gives 31 whole patches, which cover 496 pixels and leave 4 over on each axis.
  const auto cut = odd.preprocess(
      LMVision::VisionImage::fromRGBA8({300, 200, std::vector<std::uint8_t>(300 * 200 * 4, 128)}), std::nullopt);
  EXPECT_EQ(cut.pixels.shape(), (arrays::Shape{1, 31 * 31, 768}));
  // A run of neighbouring placeholders stands for one picture, whatever its length. The first run,
  // two long, becomes the 3 tokens asked for; the second has no count left and is removed.
  const std::vector<LMCommon::TokenID> expanded =
      LMVision::LFM2VLProcessor::expandPlaceholders({5, 396, 396, 6, 396, 7}, 396, {3});
  EXPECT_EQ(expanded, (std::vector<LMCommon::TokenID>{5, 396, 396, 396, 6, 7}));

  // Through the folder's own processor: two pictures of different grids are
  // joined with zero rows, and each fills its own run.
  const auto image = tinymodel::lfm2VLImageTokenId();
  // The pictures sit in separate messages, so text lies between their placeholders and they form
  // two runs.
  const LMCommon::LMInput prepared = tiny.context.processor->prepare(LMCommon::UserInput::fromChat(
      {LMCommon::Chat::Message::user(
           "one", {LMCommon::UserInputImage::pixels({32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)})}),
       LMCommon::Chat::Message::user(
           "two", {LMCommon::UserInputImage::pixels({16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 90)})})}));
  ASSERT_TRUE(prepared.image);
  // With 4-pixel patches, 32 x 32 gives 8 x 8 = 64 rows and 16 x 16 gives 16, so the second
  // picture is filled with 48 zero rows.
  EXPECT_EQ(prepared.image->pixels.shape(), (arrays::Shape{2, 64, 48}));
  ASSERT_TRUE(prepared.image->frames);
  // The frames keep the real grids. Without them the model could not tell the second picture's 16
  // rows from its filling.
  EXPECT_EQ(*prepared.image->frames, (std::vector<LMCommon::THW>{{1, 8, 8}, {1, 4, 4}}));
  const std::vector<std::int32_t> tokens =
      arrays::astype(prepared.text.tokens, arrays::Dtype::Int32).toVector<std::int32_t>();
  // Merging 2 x 2 patches leaves 64 / 4 = 16 tokens for the first picture and 16 / 4 = 4 for the
  // second.
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), image), 16 + 4);
  // The model takes the joined pictures, each by its own rows and grid.
  auto caches = tiny.model->newCache(nullptr);
  EXPECT_NO_THROW(tiny.model->prepare(prepared, caches, std::nullopt, LMCommon::PrefillParameters{}));
  // The offset must equal the full prompt length, so the expanded image tokens have gone through
  // the cache along with the text.
  EXPECT_EQ(caches[1]->offset(), prepared.text.tokens.dim(1));
}
