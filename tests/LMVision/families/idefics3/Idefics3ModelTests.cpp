// The Idefics3 model on tiny random folders loaded as the helper loads them:
// the tower and connector against an independent double-precision pass over
// the folder's own tensors, the pixel shuffle, the placeholder merge, and a
// picture reaching the logits through the processor and the model.
#include "Idefics3Fixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/idefics3/Idefics3Processor.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;

namespace {

using Idefics3Matrix = std::vector<std::vector<double>>;

// The tower and connector written as plain loops from the folder's tensors:
// patch convolution and positions, pre-norm layers attending over every
// patch, the final norm, then the s × s regrouping and the projection.
struct Idefics3TowerReference {
  // The folder's tensors under their names as stored, widened to double so that the reference adds
  // little rounding of its own.
  std::map<std::string, std::vector<double>> w;
  // These sizes are written by hand and must agree with the folder the fixture writes; none is
  // read from its configuration. With S = 384 and p = 48 there are 8 patches a side, 64 in all,
  // and T is the text model's hidden size.
  std::int64_t D = 32, heads = 2, I = 64, layers = 2, p = 48, S = 384, s = 2, T = 32;

  explicit Idefics3TowerReference(const std::filesystem::path& folder) {
    for (const auto& [key, value] : arrays::loadSafetensors(folder / "model.safetensors").arrays) {
      // Tensors are brought to Float32 first, so folders stored in another type read the same way.
      const auto f = arrays::contiguous(arrays::astype(value, arrays::Dtype::Float32)).toVector<float>();
      w[key].assign(f.begin(), f.end());
    }
  }
  // Adds the prefix of the vision tower. The connector's tensor lies outside that prefix and is
  // looked up in the map directly. A missing name throws instead of yielding an empty tensor.
  const std::vector<double>& at(const std::string& key) const { return w.at("model.vision_model." + key); }

  static std::vector<double> layerNorm(const std::vector<double>& x, const std::vector<double>& g,
                                       const std::vector<double>& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    // The variance is divided by the full count, not by the count less one. For {1, 3} the mean is
    // 2 and the variance 1, giving about -1 and 1 before gain and bias.
    var /= static_cast<double>(x.size());
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
    // The small constant sits inside the square root, which also keeps a row of equal values from
    // dividing by zero.
    return y;
  }
  // The weights are stored row by row, one row per output, and the input width is taken from x. A
  // null bias means there is none, as in the connector's projection.
  static std::vector<double> linear(const std::vector<double>& x, const std::vector<double>& W,
                                    const std::vector<double>* bias, std::size_t out) {
    std::vector<double> y(out);
    for (std::size_t o = 0; o < out; ++o) {
      double sum = bias ? (*bias)[o] : 0;
      for (std::size_t i = 0; i < x.size(); ++i) sum += W[o * x.size() + i] * x[i];
      y[o] = sum;
    }
    return y;
  }

  // pixels [S][S][3] channels last -> features [A][T].
  Idefics3Matrix features(const std::vector<double>& pixels) const {
    // 384 / 48 = 8 cells a side and 64 patches.
    const std::int64_t n = S / p, N = n * n;
    Idefics3Matrix h(static_cast<std::size_t>(N), std::vector<double>(static_cast<std::size_t>(D)));
    const auto& cw = at("embeddings.patch_embedding.weight");
    const auto& cb = at("embeddings.patch_embedding.bias");
    const auto& pos = at("embeddings.position_embedding.weight");
    for (std::int64_t t = 0; t < N; ++t)
      for (std::int64_t d = 0; d < D; ++d) {
        // Patch and position embeddings are summed in one go, since the position table has one row
        // of D values per patch.
        double sum = cb[d] + pos[t * D + d];
        // Patch t lies at row t / n and column t % n, so patch 9 starts at pixel (48, 48). The
        // kernel is indexed by output, row, column and channel, with channels last like the
        // pixels.
        for (std::int64_t i = 0; i < p; ++i)
          for (std::int64_t j = 0; j < p; ++j)
            for (std::int64_t c = 0; c < 3; ++c)
              sum += cw[((d * p + i) * p + j) * 3 + c] * pixels[(((t / n) * p + i) * S + (t % n) * p + j) * 3 + c];
        h[t][d] = sum;
      }
    // Width of one head, 32 / 2 = 16, so head 0 reads entries 0 to 15 of a row and head 1 reads 16
    // to 31.
    const std::int64_t hd = D / heads;
    for (std::int64_t l = 0; l < layers; ++l) {
      const std::string k = "encoder.layers." + std::to_string(l) + ".";
      auto proj = [&](const std::vector<double>& x, const std::string& name, std::int64_t out) {
        return linear(x, at(k + name + ".weight"), &at(k + name + ".bias"), static_cast<std::size_t>(out));
      };
      // Queries, keys and values are computed for all patches before any row changes. The loop
      // after this one adds to h in place, and mixing the two would let later patches see rows
      // already updated.
      Idefics3Matrix q, kk, v;
      for (const auto& row : h) {
        const auto x = layerNorm(row, at(k + "layer_norm1.weight"), at(k + "layer_norm1.bias"));
        q.push_back(proj(x, "self_attn.q_proj", D));
        kk.push_back(proj(x, "self_attn.k_proj", D));
        v.push_back(proj(x, "self_attn.v_proj", D));
      }
      // Patch t looks at all N patches, before and after itself, with no mask.
      for (std::int64_t t = 0; t < N; ++t) {
        std::vector<double> o(static_cast<std::size_t>(D), 0.0);
        for (std::int64_t a = 0; a < heads; ++a) {
          std::vector<double> score(static_cast<std::size_t>(N));
          // The starting value lies below any score that can occur here, so the first score
          // replaces it.
          double top = -1e300, total = 0;
          for (std::int64_t u = 0; u < N; ++u) {
            double dot = 0;
            for (std::int64_t e = 0; e < hd; ++e) dot += q[t][a * hd + e] * kk[u][a * hd + e];
            // Scaled by the root of the head's width, here 4.
            score[u] = dot / std::sqrt(static_cast<double>(hd));
            top = std::max(top, score[u]);
          }
          // Taking off the largest score makes the largest exponent 0, so the exponential cannot
          // overflow. The shift cancels in the division by the total. The expression both stores
          // the new score and adds it up.
          for (auto& x : score) total += (x = std::exp(x - top));
          for (std::int64_t u = 0; u < N; ++u)
            for (std::int64_t e = 0; e < hd; ++e) o[a * hd + e] += score[u] / total * v[u][a * hd + e];
        }
        const auto out = proj(o, "self_attn.out_proj", D);
        // The attention result is added to the row as it was before normalisation, which is what
        // makes the layer pre-norm.
        for (std::int64_t d = 0; d < D; ++d) h[t][d] += out[d];
      }
      // The feed-forward half works on one row at a time and reads no other row, so updating in
      // place is harmless here. It must follow the attention half, whose result it normalises.
      for (auto& row : h) {
        const auto x = layerNorm(row, at(k + "layer_norm2.weight"), at(k + "layer_norm2.bias"));
        auto mid = proj(x, "mlp.fc1", I);
        // The tanh form of GELU; the exact form differs slightly and would add to the measured
        // error.
        for (auto& m : mid) m = VisionTesting::geluTanh(m);
        const auto out = proj(mid, "mlp.fc2", D);
        for (std::int64_t d = 0; d < D; ++d) row[d] += out[d];
      }
    }
    // The final norm comes after the last layer and before the regrouping.
    for (auto& row : h) row = layerNorm(row, at("post_layernorm.weight"), at("post_layernorm.bias"));

    // Output token R · (n / s) + C joins the cells (R · s + q, C · s + u).
    const std::int64_t c = n / s;
    Idefics3Matrix out;
    for (std::int64_t R = 0; R < c; ++R)
      for (std::int64_t C = 0; C < c; ++C) {
        // Four cells of 32 values are joined into 128, the input width of the projection.
        std::vector<double> joined;
        for (std::int64_t qq = 0; qq < s; ++qq)
          for (std::int64_t uu = 0; uu < s; ++uu) {
            // For R = 0 and C = 1 this takes patches 2, 3, 10 and 11: across first, then down.
            const auto& cell = h[(R * s + qq) * n + C * s + uu];
            joined.insert(joined.end(), cell.begin(), cell.end());
          }
        out.push_back(linear(joined, w.at("model.connector.modality_projection.proj.weight"), nullptr,
                             static_cast<std::size_t>(T)));
      }
    return out;
  }
};

// Seeded values between -1 and 1 for a square picture with three channels. The same seed gives the
// same pixels, so a failure can be repeated.
std::vector<double> idefics3RandomPixels(std::int64_t side, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> values(static_cast<std::size_t>(side * side * 3));
  for (auto& v : values) v = uniform(random);
  return values;
}

// The model gets the pixels rounded to float, while the reference reads the doubles, so the
// comparison needs a tolerance.
Array idefics3PixelArray(const std::vector<double>& values, std::int64_t side) {
  return Array(std::vector<float>(values.begin(), values.end()), {1, side, side, 3});
}

// Largest difference divided by the largest expected magnitude. One ratio for the whole array
// keeps entries near zero from dominating.
double idefics3RelativeError(const Array& actual, const Idefics3Matrix& expected) {
  const auto values = arrays::contiguous(arrays::astype(actual, arrays::Dtype::Float32)).toVector<float>();
  const std::size_t width = expected.empty() ? 0 : expected[0].size();
  EXPECT_EQ(values.size(), expected.size() * width);
  // The small starting scale avoids a division by zero when all the expected values are zero.
  double worst = 0, scale = 1e-9;
  // A wrong size has been reported above without stopping the test, so the inner bound keeps the
  // loop within the values that exist.
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < width && r * width + c < values.size(); ++c) {
      worst = std::max(worst, std::fabs(values[r * width + c] - expected[r][c]));
      scale = std::max(scale, std::fabs(expected[r][c]));
    }
  return worst / scale;
}

std::vector<float> idefics3Values(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

Array idefics3LogitsOf(const LMCommon::PrepareResult& result) {
  // The result is a variant. Any alternative other than an output is recorded as a failure, and an
  // empty array is returned so that the null pointer is not followed.
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  EXPECT_NE(output, nullptr);
  return output ? output->logits : Array();
}

}  // namespace

// Compares the model's tower and connector with the plain loops on the same tensors, then changes
// one patch to see how far its effect reaches.
TEST(Idefics3Tower, TowerAndConnectorEqualTheReferenceAndAttendInBothDirections) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const Idefics3TowerReference reference(tiny.folder.path());
  auto pixels = idefics3RandomPixels(384, 11);
  // The same two steps for both passes: the tower's features go through the connector.
  auto encode = [&](const std::vector<double>& values) {
    return tiny.model->connect(tiny.model->visionModel()(idefics3PixelArray(values, 384)).features);
  };
  const Array features = encode(pixels);
  // 64 patches in groups of 4 make 16 features, as wide as the text model's embeddings.
  EXPECT_EQ(features.shape(), (arrays::Shape{1, 16, 32}));
  EXPECT_LT(idefics3RelativeError(features, reference.features(pixels)), 1e-4);

  // The last patch's pixels move the first feature: no causal mask.
  for (std::int64_t y = 336; y < 384; ++y)
    for (std::int64_t x = 336; x < 384; ++x) pixels[static_cast<std::size_t>((y * 384 + x) * 3)] += 0.5;
  const Array changed = encode(pixels);
  // Feature 0 is built from patches 0, 1, 8 and 9, so a change in patch 63 can reach it through
  // attention alone.
  const auto before = idefics3Values(arrays::sliceAxis(features, 1, 0, 1));
  const auto after = idefics3Values(arrays::sliceAxis(changed, 1, 0, 1));
  double moved = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    moved = std::max(moved, static_cast<double>(std::fabs(before[i] - after[i])));
  EXPECT_GT(moved, 1e-4);
}

TEST(Idefics3Tower, PixelShuffleRegroupsTheGridAndIsTheIdentityForOne) {
  std::vector<float> values(4 * 4 * 2);
  // A 4 × 4 grid of tokens with two values each: token k holds 2k and 2k + 1, so the output shows
  // which tokens were joined.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const Array x(values, {1, 16, 2});
  EXPECT_EQ(idefics3Values(pixelShuffle(x, 1)), values);
  const Array shuffled = pixelShuffle(x, 2);
  EXPECT_EQ(shuffled.shape(), (arrays::Shape{1, 4, 8}));
  // Output token 1 holds input tokens 2, 3, 6 and 7 in that order.
  EXPECT_EQ(idefics3Values(arrays::sliceAxis(shuffled, 1, 1, 2)), (std::vector<float>{4, 5, 6, 7, 12, 13, 14, 15}));
  // 12 tokens do not form a square grid.
  EXPECT_THROW((void)pixelShuffle(Array(std::vector<float>(12 * 2), {1, 12, 2}), 2), VLMError);
  // 9 tokens do form a square, but its side of 3 cannot be split by 2.
  EXPECT_THROW((void)pixelShuffle(Array(std::vector<float>(9 * 2), {1, 9, 2}), 2), VLMError);
}

// Feeds made-up embeddings and features to the merge, so that the numbers in the result tell where
// each row came from.
TEST(Idefics3Model, PlaceholderRunsTakeThePicturesInOrderAndOtherCountsAreRefused) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const auto P = static_cast<std::int32_t>(tiny.model->configuration().imageTokenIndex);
  // Four features per picture are enough, though the folder's own tower gives 16: the length of a
  // run follows from the features passed in.
  const std::int64_t T = 32, A = 4;
  // Text row i is all i; feature j of picture k is all 100 · (k + 1) + j.
  auto embeddings = [&](std::int64_t L) {
    std::vector<float> v;
    for (std::int64_t i = 0; i < L; ++i) v.insert(v.end(), static_cast<std::size_t>(T), static_cast<float>(i));
    return Array(v, {1, L, T});
  };
  auto features = [&](std::int64_t pictures) {
    std::vector<float> v;
    for (std::int64_t k = 0; k < pictures; ++k)
      for (std::int64_t j = 0; j < A; ++j)
        v.insert(v.end(), static_cast<std::size_t>(T), static_cast<float>(100 * (k + 1) + j));
    return Array(v, {pictures, A, T});
  };
  // All values of a row are equal in these inputs, so the first one stands for the row.
  auto firstColumn = [&](const Array& merged) {
    std::vector<float> out;
    const auto values = idefics3Values(merged);
    for (std::size_t i = 0; i < values.size(); i += static_cast<std::size_t>(T)) out.push_back(values[i]);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::int64_t pictures;
    std::vector<float> expected;
  };
  // A complete run of four takes one picture. In the second case the two placeholders left over
  // keep their text rows 5 and 6, and in the third the second run takes picture two, whose
  // features start at 200.
  const std::vector<Case> cases = {
      {"placeholders at 3...6", {5, 5, 5, P, P, P, P, 5, 5, 5}, 1, {0, 1, 2, 100, 101, 102, 103, 7, 8, 9}},
      {"six placeholders", {5, P, P, P, P, P, P, 5}, 1, {0, 100, 101, 102, 103, 5, 6, 7}},
      {"two runs", {5, P, P, P, P, 5, P, P, P, P}, 2, {0, 100, 101, 102, 103, 5, 200, 201, 202, 203}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto L = static_cast<std::int64_t>(c.ids.size());
    const Array merged =
        tiny.model->prepareInputsForMultimodal(features(c.pictures), embeddings(L), Array(c.ids, {1, L}));
    EXPECT_EQ(merged.shape(), (arrays::Shape{1, L, T}));
    EXPECT_EQ(firstColumn(merged), c.expected);
  }
  // More runs than pictures, and a picture without a complete run.
  for (const auto& [ids, pictures] : {std::pair{std::vector<std::int32_t>{P, P, P, P, P, P, P, P}, std::int64_t{1}},
                                      std::pair{std::vector<std::int32_t>{5, P, 5}, std::int64_t{1}}}) {
    const auto L = static_cast<std::int64_t>(ids.size());
    try {
      (void)tiny.model->prepareInputsForMultimodal(features(pictures), embeddings(L), Array(ids, {1, L}));
      ADD_FAILURE() << "merged";
    } catch (const VLMError& e) {
      const std::string text = e.what();
      // The quotient equals the number of complete runs for just these two rows: 8 / 4 = 2 and 3 /
      // 4 = 0.
      EXPECT_NE(text.find(std::to_string(L / A) + " complete runs"), std::string::npos) << text;
      EXPECT_NE(text.find("for 1 pictures"), std::string::npos) << text;
    }
  }
}

// Goes the whole way from picture and words to logits, then breaks the prepared input in several
// ways and expects a refusal for each.
TEST(Idefics3Model, APictureReachesTheLogitsThroughTheProcessorAndBadInputIsRefused) {
  VisionTesting::Idefics3Folder tiny(VisionTesting::idefics3Sizes());
  ASSERT_TRUE(tiny.model);
  ASSERT_TRUE(dynamic_cast<Idefics3Processor*>(tiny.context.processor.get()));
  auto prepared = [&](std::uint32_t seed) {
    return tiny.context.processor->prepare(
        LMCommon::UserInput("Describe it", {VisionTesting::idefics3RandomPicture(120, 80, seed)}));
  };
  const LMInput first = prepared(1);
  ASSERT_TRUE(first.image);
  // The 120 × 80 picture arrives as one square of the tower's full side, channels last.
  EXPECT_EQ(first.image->pixels.shape(), (arrays::Shape{1, 384, 384, 3}));
  // One whole run of 16 placeholders ahead of the words (this tokenizer
  // adds no leading special token), nothing inserted among them.
  const auto ids = arrays::contiguous(first.text.tokens).toVector<std::int32_t>();
  // Guards the loop and the iterator arithmetic below, which both rely on more than 16 ids.
  ASSERT_GT(ids.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(ids[i], 49153) << i;
  EXPECT_EQ(tiny.context.tokenizer->decode(std::vector<LMCommon::TokenID>(ids.begin() + 16, ids.end()), false),
            "Describe it");

  // A new cache per call keeps one prompt from influencing the next. The last position is cut out
  // because the comparison needs a single row of logits.
  auto lastLogits = [&](const LMInput& input) {
    auto cache = tiny.model->newCache(nullptr);
    const Array logits =
        idefics3LogitsOf(tiny.model->prepare(input, cache, std::nullopt, LMCommon::PrefillParameters{}));
    return idefics3Values(arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1)));
  };
  // Both prompts have the same words and picture size and differ in the random seed, so a change
  // in the logits must come from the pixels.
  const auto withFirst = lastLogits(first), withSecond = lastLogits(prepared(2));
  double moved = 0;
  for (std::size_t i = 0; i < withFirst.size(); ++i)
    moved = std::max(moved, static_cast<double>(std::fabs(withFirst[i] - withSecond[i])));
  EXPECT_GT(moved, 1e-3);

  // The same picture with the placeholders taken out is refused, naming both counts.
  const LMInput stripped(LMInput::Text(arrays::sliceAxis(first.text.tokens, 1, 16, first.text.tokens.dim(1))),
                         first.image);
  // The pixels are still there but the 16 placeholders are gone, so there is no run to put the
  // features into.
  try {
    (void)lastLogits(stripped);
    ADD_FAILURE() << "answered";
  } catch (const VLMError& e) {
    EXPECT_NE(std::string(e.what()).find("0 complete runs of 16 image placeholders for 1 pictures"), std::string::npos)
        << e.what();
  }
  // Pixels of another side, and two rows.
  const LMInput wrongSide(first.text,
                          LMInput::ProcessedImage{arrays::zeros({1, 192, 192, 3}), std::nullopt, std::nullopt});
  // 192 is half the side the tower expects.
  EXPECT_THROW((void)lastLogits(wrongSide), VLMError);
  // Two text rows share one picture, and this batch must be refused too.
  const LMInput twoRows(LMInput::Text(arrays::concatenate({first.text.tokens, first.text.tokens}, 0)), first.image);
  EXPECT_THROW((void)lastLogits(twoRows), VLMError);

  // This refusal comes from the processor, which does not take two pictures in one prompt, so the
  // model is not reached.
  EXPECT_THROW(
      (void)tiny.context.processor->prepare(LMCommon::UserInput(
          "two", {VisionTesting::idefics3RandomPicture(40, 40, 1), VisionTesting::idefics3RandomPicture(40, 40, 2)})),
      VLMError);
}

// Runs the same prompt whole and in chunks with a cache, and compares the logits at the last
// prompt position and at one step after it.
TEST(Idefics3Model, ChunkedPrefillAndCachedDecodingEqualOneWholePass) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const LMInput input = tiny.context.processor->prepare(
      LMCommon::UserInput("What is in the picture?", {VisionTesting::idefics3RandomPicture(90, 60, 3)}));
  const std::int64_t L = input.text.tokens.dim(1);
  // A prompt of more than 40 tokens needs several chunks of 7, which the number of reports checks
  // later.
  ASSERT_GT(L, 40);

  // The whole prompt at once, and the same prompt with one more token.
  const Array embeddings = tiny.model->inputEmbeddings(input.text.tokens, input.image->pixels);
  // Any valid token would do, as long as both paths use the same one.
  const std::int32_t next = 65;
  const Array extended = arrays::concatenate(
      {embeddings, tiny.model->languageModel().embed(Array(std::vector<std::int32_t>{next}, {1, 1}))}, 1);
  // The one pass over L + 1 positions serves both comparisons, because the text model is causal
  // and the added token cannot alter position L - 1.
  const Array whole = tiny.model->languageModel()(std::nullopt, nullptr, extended);

  // Chunks of 7 with progress reports, then one cached decoding step.
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  LMCommon::PrefillParameters prefill;
  // A run of 16 placeholders cannot fit into a chunk of 7, so the picture is split across chunks.
  prefill.stepSize = 7;
  prefill.chunking = LMCommon::PrefillParameters::Chunking::remainder;
  prefill.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
  auto cache = tiny.model->newCache(nullptr);
  // Fills the cache with the prompt, so it must run before the decoding step.
  const Array last = idefics3LogitsOf(tiny.model->prepare(input, cache, std::nullopt, prefill));
  // Logits come back for the last position alone, not for the whole prompt.
  EXPECT_EQ(last.dim(1), 1);
  ASSERT_FALSE(reports.empty());
  // The final report must say that all L tokens are done.
  EXPECT_EQ(reports.back(), std::pair(L, L));
  EXPECT_GT(reports.size(), 2u);
  // The step passes a single token, and everything about the prompt and its picture comes from the
  // cache.
  const Array step = tiny.model->callAsFunction(Array(std::vector<std::int32_t>{next}, {1, 1}), &cache);

  auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    // The shorter length bounds the loop, since a size mismatch above does not stop the test.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    return worst;
  };
  // Index L - 1 is the last token of the prompt.
  EXPECT_LT(near(idefics3Values(last), idefics3Values(arrays::sliceAxis(whole, 1, L - 1, L))), 1e-4);
  // Index L is the added token, which the chunked path saw in its cached step.
  EXPECT_LT(near(idefics3Values(step), idefics3Values(arrays::sliceAxis(whole, 1, L, L + 1))), 1e-4);
}
