// The Gemma 3 vision-language model on a tiny random folder loaded as the
// helper loads it: the SigLIP tower and the projector against an independent
// double-precision pass, the logits of a picture prompt (one picture and
// two), cached decoding past the sliding window, chunked prefill, the merge's
// refusal, the padding rule, the cleaning of the patch weight and a four-bit
// folder.
#include "Gemma3Fixture.hpp"
#include "Gemma3Reference.hpp"

#include <LMVision/VLMError.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;
using VisionTesting::Matrix;

namespace {

// Checks the loaded Gemma 3 model stage by stage: tower, projector, merge of picture and text
// embeddings, prefill, cached decoding and weight cleaning. Where numbers are compared,
// Gemma3Reference reads the same scratch folder the model was loaded from and recomputes the
// values in doubles, and the largest relative error is held under a small bound. Tests that go
// through prepare() first ask the model for new caches, which the prefill fills and later decoding
// steps extend. The remaining tests check shapes, error texts, cache offsets or module types
// without a reference pass.
constexpr std::int32_t soft = 262144;
constexpr std::int64_t side = 28;

// Flattens the leading axes and makes one row of each run along the last axis, so logits [1, 13,
// 262208] become 13 rows of 262208. Slices and transposes are passed in here, so the array is made
// contiguous before its values are read in order. The last axis must not be empty, since its width
// divides the size.
Matrix gemma3Rows(const Array& a) {
  const Array flat = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32));
  const std::int64_t width = a.dim(-1), count = a.size() / width;
  const auto values = flat.toVector<float>();
  Matrix out(static_cast<std::size_t>(count));
  for (std::int64_t r = 0; r < count; ++r) out[r].assign(values.begin() + r * width, values.begin() + (r + 1) * width);
  return out;
}

// The largest difference relative to the reference's largest magnitude.
double gemma3RelativeError(const Matrix& actual, const Matrix& expected) {
  // Size differences are reported with EXPECT because a function that returns a value cannot use
  // ASSERT; the std::min bounds then keep the loops inside both matrices.
  EXPECT_EQ(actual.size(), expected.size());
  // The scale starts at 1e-9 rather than 0, so a reference of zeros does not divide by zero.
  double worst = 0, scale = 1e-9;
  for (std::size_t r = 0; r < std::min(actual.size(), expected.size()); ++r) {
    EXPECT_EQ(actual[r].size(), expected[r].size());
    for (std::size_t c = 0; c < std::min(actual[r].size(), expected[r].size()); ++c) {
      worst = std::max(worst, std::fabs(actual[r][c] - expected[r][c]));
      scale = std::max(scale, std::fabs(expected[r][c]));
    }
  }
  return worst / scale;
}

// bos, text, one picture's four soft tokens, a padding token (0), text.
std::vector<std::int32_t> gemma3PicturePrompt() { return {300, 40, 41, 42, soft, soft, soft, soft, 43, 0, 44, 45, 46}; }

// Wraps one prompt as a batch of one, with a single frame entry of 1 × 28 × 28. It therefore suits
// pixels of one picture only; the test with two pictures calls embedInputs directly.
LMInput gemma3PictureInput(const std::vector<std::int32_t>& ids, const Array& pixels) {
  const auto L = static_cast<std::int64_t>(ids.size());
  return LMInput(
      LMInput::Text(Array(ids, {1, L})),
      LMInput::ProcessedImage{pixels, std::nullopt, std::vector<LMCommon::THW>{LMCommon::THW(1, side, side)}});
}

// The result holds one of several alternatives. If it is not an LMOutput the failure is recorded
// and an empty array returned, so the caller's checks run on without dereferencing null.
Array gemma3LogitsOf(const LMCommon::PrepareResult& result) {
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  EXPECT_NE(output, nullptr);
  return output ? output->logits : Array();
}

// The logits are flattened before the argmax, so the index is a token id only when the caller
// passes a single position. With two positions a hit in the second would come out as 262208 plus
// the id.
std::int32_t gemma3ArgmaxOf(const Array& lastLogits) {
  return static_cast<std::int32_t>(
      arrays::contiguous(arrays::astype(arrays::argmax(arrays::reshape(lastLogits, {-1}), 0), arrays::Dtype::Int64))
          .toVector<std::int64_t>()[0]);
}

}  // namespace

// The tower takes channels last, hence the transpose from [2, 3, 28, 28] to [2, 28, 28, 3]. The
// patches are 7 pixels wide, so a picture has 4 × 4 = 16 of them, and the projector pools these
// into 4 soft tokens. The second argument asks for the hidden states too.
TEST(Gemma3Tower, FeaturesAndSoftTokensOfTwoPicturesEqualTheReference) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const VisionTesting::Gemma3Reference reference(tiny.folder.path());
  const auto pictures = VisionTesting::randomPictures(2, side);
  const Array channelsLast = arrays::transpose(VisionTesting::pixelArray(pictures, side), {0, 2, 3, 1});
  const auto out = tiny.model->visionTower().visionModel()(channelsLast, true);
  ASSERT_TRUE(out.hiddenStates);
  EXPECT_EQ(out.hiddenStates->size(), 3u);  // the embeddings, then each of the two layers
  EXPECT_EQ(out.features.shape(), (arrays::Shape{2, 16, 32}));
  const Array tokens = tiny.model->projector()(out.features);
  EXPECT_EQ(tokens.shape(), (arrays::Shape{2, 4, 32}));
  for (std::int64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each picture alone: pictures of a batch never see each other.
    const Matrix features = reference.towerFeatures(pictures[i]);
    // sliceAxis keeps the picture axis at length 1, so the rows are the 16 patches, or the 4 soft
    // tokens, of picture i. The reference's soft tokens are made from its own features, so the
    // second bound covers the tower and the projector together.
    EXPECT_LT(gemma3RelativeError(gemma3Rows(arrays::sliceAxis(out.features, 0, i, i + 1)), features), 1e-4);
    EXPECT_LT(gemma3RelativeError(gemma3Rows(arrays::sliceAxis(tokens, 0, i, i + 1)), reference.softTokens(features)),
              1e-4);
  }
}

// patchesPerImage() and tokensPerSide() count along one side: 896 / 14 = 64 patches, √256 = 16
// tokens, and a kernel of 64 / 16 = 4. Only tokensPerImage() counts the whole square.
TEST(Gemma3Projector, PoolsFourByFourPatchesIntoEachSoftToken) {
  Gemma3Configuration c;
  c.textConfiguration.hiddenSize = 2;
  c.visionConfiguration.hiddenSize = 2;
  c.visionConfiguration.imageSize = 896;
  c.visionConfiguration.patchSize = 14;
  c.mmTokensPerImage = 256;
  const Gemma3MultiModalProjector published(c);
  EXPECT_EQ(published.patchesPerImage(), 64);
  EXPECT_EQ(published.tokensPerSide(), 16);
  EXPECT_EQ(published.kernelSize(), 4);
  EXPECT_EQ(published.tokensPerImage(), 256);

  // 8 × 8 patches, 2 × 2 tokens: k = 4 as well. An identity projection and
  // a norm weight of 0 (scale 1) leave the normalised block means.
  c.visionConfiguration.imageSize = 16;
  c.visionConfiguration.patchSize = 2;
  c.mmTokensPerImage = 4;
  Gemma3MultiModalProjector projector(c);
  ASSERT_EQ(projector.kernelSize(), 4);
  // The weights are replaced by hand, so the expected values can be worked out without a folder or
  // the reference.
  projector.update(
      std::map<std::string, Array>{{"mm_input_projection_weight", Array(std::vector<float>{1, 0, 0, 1}, {2, 2})},
                                   {"mm_soft_emb_norm.weight", arrays::zeros({2})}});
  // Patches are listed row by row, with y as the outer loop, and patch (y, x) holds the two values
  // x and y + 1. A projector that swapped the axes would give token (0, 1) the values of token (1,
  // 0).
  std::vector<float> patches;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) patches.insert(patches.end(), {static_cast<float>(x), static_cast<float>(y + 1)});
  const Matrix out = gemma3Rows(projector(Array(patches, {1, 64, 2})));
  ASSERT_EQ(out.size(), 4u);
  // Token (ty, tx) averages x over 4tx … 4tx + 3 and y + 1 over 4ty + 1 … 4ty + 4.
  for (int ty = 0; ty < 2; ++ty)
    for (int tx = 0; tx < 2; ++tx) {
      // For token (0, 0) the means are 1.5 and 2.5, so rms = √((2.25 + 6.25) / 2) ≈ 2.062 and the
      // outputs are about 0.728 and 1.213. The 1e-6 is the norm's epsilon, inside the root.
      const double mx = 4 * tx + 1.5, my = 4 * ty + 2.5, rms = std::sqrt((mx * mx + my * my) / 2 + 1e-6);
      EXPECT_NEAR(out[ty * 2 + tx][0], mx / rms, 1e-5);
      EXPECT_NEAR(out[ty * 2 + tx][1], my / rms, 1e-5);
    }
}

TEST(Gemma3Model, APicturePromptAndItsCachedDecodingEqualTheReference) {
  // A soft cap and a window of 4 on a 13-position prompt: the sliding layers
  // rotate their caches during the prompt and the decoding.
  tinymodel::Gemma3VisionSizes sizes;
  // Capped logits are 30 · tanh(v / 30), so their magnitude must stay below 30, which is checked
  // on the full pass further down.
  sizes.softcap = 30;
  VisionTesting::Gemma3Folder tiny(sizes);
  ASSERT_TRUE(tiny.model);
  const VisionTesting::Gemma3Reference reference(tiny.folder.path());
  const auto pictures = VisionTesting::randomPictures(1, side, 9);
  const Array pixels = VisionTesting::pixelArray(pictures, side);
  std::vector<std::int32_t> ids = gemma3PicturePrompt();

  // The whole prompt at once, without caches.
  const Array tokens(ids, {1, static_cast<std::int64_t>(ids.size())});
  // The language model gets no token ids and no caches, only the merged embeddings, so this pass
  // tests the merge and the layers apart from any cache handling.
  const Array full = tiny.model->languageModel()(std::nullopt, nullptr, tiny.model->embedInputs(tokens, pixels));
  EXPECT_LT(gemma3RelativeError(gemma3Rows(full), reference.logits(ids, pictures)), 2e-4);
  for (const auto& row : gemma3Rows(full))
    for (double v : row) ASSERT_LT(std::fabs(v), 30.0);

  // Chunks of 3, then six greedy steps, each against a full reference pass.
  auto caches = tiny.model->newCache(nullptr);
  LMCommon::PrefillParameters prefill;
  // The run of four soft tokens is longer than a chunk of 3, so it is split between chunks. The
  // merge therefore has to happen for the whole prompt, not chunk by chunk.
  prefill.stepSize = 3;
  Array last = gemma3LogitsOf(tiny.model->prepare(gemma3PictureInput(ids, pixels), caches, std::nullopt, prefill));
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    // Only the last position is compared, and the reference is asked for one row to match. It
    // recomputes the whole sequence without caches, so an error in cache rotation or offsets shows
    // up as a difference here.
    EXPECT_LT(gemma3RelativeError(gemma3Rows(arrays::sliceAxis(last, 1, last.dim(1) - 1, last.dim(1))),
                                  reference.logits(ids, pictures, 1)),
              2e-4);
    // The chosen token joins ids before the model decodes it, so the next reference pass covers
    // the same history that the caches hold.
    ids.push_back(gemma3ArgmaxOf(arrays::sliceAxis(last, 1, last.dim(1) - 1, last.dim(1))));
    last = tiny.model->callAsFunction(Array(std::vector<std::int32_t>{ids.back()}, {1, 1}), &caches);
  }
}

// 1025 is 2 · 512 + 1, so with the step size left at its default the prefill reports 512 and 1024,
// and the one position left over gives the last report and the logits.
TEST(Gemma3Model, A1025PositionPromptRunsTwoChunksAndAFinalStep) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  std::vector<std::int32_t> ids(1025);
  // The ids run from 20 to 269, which avoids both the padding token 0 and the soft token. The
  // prompt is plain text, and the reference is given no pictures.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(20 + (i * 7) % 250);
  auto caches = tiny.model->newCache(nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  LMCommon::PrefillParameters prefill;
  prefill.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
  const Array logits =
      gemma3LogitsOf(tiny.model->prepare(LMInput(Array(ids, {1, 1025})), caches, std::nullopt, prefill));
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{512, 1025}, {1024, 1025}, {1025, 1025}};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(logits.shape(), (arrays::Shape{1, 1, 262208}));
  EXPECT_EQ(caches[5]->offset(), 1025);  // the global layer holds every position
  const VisionTesting::Gemma3Reference reference(tiny.folder.path());
  EXPECT_LT(gemma3RelativeError(gemma3Rows(logits), reference.logits(ids, {}, 1)), 2e-4);
}

// The prompt has three soft positions while a 28-pixel picture yields four tokens. The message
// counts values rather than tokens: with a hidden size of 32 that is 4 · 32 = 128 against 3 · 32 =
// 96.
TEST(Gemma3Model, AMergeOfAnotherSoftTokenCountFailsNamingBothCountsBeforeAnyChunk) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const Array pixels = VisionTesting::pixelArray(VisionTesting::randomPictures(1, side), side);
  auto caches = tiny.model->newCache(nullptr);
  const std::vector<std::int32_t> ids{300, 40, soft, soft, soft, 41, 42};
  try {
    tiny.model->prepare(gemma3PictureInput(ids, pixels), caches, std::nullopt, LMCommon::PrefillParameters{});
    FAIL() << "the merge accepted three positions for four soft tokens";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Kind::processing);
    EXPECT_NE(std::string(e.what()).find("Size mismatch between image features and positions.\nImage features: 128"
                                         "\nImage positions: 96"),
              std::string::npos)
        << e.what();
  }
  // An offset of 0 shows that the refusal came before the first layer's cache took in any
  // position, so a failed prompt leaves no partial state there.
  EXPECT_EQ(caches[0]->offset(), 0);
}

TEST(Gemma3Model, PaddingTokensAreZeroedInPicturePromptsOnly) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const Array pixels = VisionTesting::pixelArray(VisionTesting::randomPictures(1, side), side);
  const std::vector<std::int32_t> ids = gemma3PicturePrompt();
  const Array tokens(ids, {1, static_cast<std::int64_t>(ids.size())});
  const Matrix withPicture = gemma3Rows(tiny.model->embedInputs(tokens, pixels));
  // Without pixels the soft token ids are looked up like text. That is in range, because 262144
  // lies below the vocabulary of 262208.
  const Matrix textOnly = gemma3Rows(tiny.model->embedInputs(tokens, std::nullopt));
  const Matrix table = gemma3Rows(tiny.model->languageModel().embed(Array(std::vector<std::int32_t>{0}, {1, 1})));
  // Index of the 0 in gemma3PicturePrompt(): four leading tokens, four soft tokens and one text
  // token come before it. The ASSERT below guards this against a change to the prompt.
  const std::size_t pad = 9;
  ASSERT_EQ(ids[pad], 0);
  // Exact equality is right here: a zeroed embedding stays 0 under any scaling. In the text-only
  // pass the same position must keep the table's row for id 0.
  for (double v : withPicture[pad]) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(textOnly[pad], table[0]);
  EXPECT_EQ(withPicture[1], textOnly[1]);
  EXPECT_NE(withPicture[4], textOnly[4]);  // a soft position holds the picture
}

TEST(Gemma3Model, ThePatchWeightIsTurnedChannelsLastOnlyWhenStoredChannelsFirst) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const std::string key = "vision_tower.vision_model.embeddings.patch_embedding.weight";
  struct Case {
    arrays::Shape stored, cleaned;
  };
  for (const Case& c : {Case{{1152, 3, 14, 14}, {1152, 14, 14, 3}}, Case{{1152, 14, 14, 3}, {1152, 14, 14, 3}},
                        Case{{32, 3, 7, 7}, {32, 7, 7, 3}}}) {
    // sanitize() is given a map with this one key, so it has to cope with the other weights being
    // absent.
    const auto cleaned = tiny.model->sanitize(LMCommon::WeightMap{{key, arrays::zeros(c.stored)}});
    EXPECT_EQ(cleaned.at(key).shape(), c.cleaned);
  }
  try {
    // 147 is 3 · 7 · 7, a flattened patch. Two dimensions fit neither layout, and the error must
    // name the shape it found.
    tiny.model->sanitize(LMCommon::WeightMap{{key, arrays::zeros({32, 147})}});
    FAIL() << "a two-dimensional patch weight was accepted";
  } catch (const VLMError& e) {
    EXPECT_NE(std::string(e.what()).find("[32, 147]"), std::string::npos) << e.what();
  }
  // The folder's own weight, stored channels first, was loaded turned.
  EXPECT_EQ(tiny.model->visionTower()
                .visionModel()
                .child("embeddings")
                ->child("patch_embedding")
                ->parameter("weight")
                .shape(),
            (arrays::Shape{32, 7, 7, 3}));
}

TEST(Gemma3Model, AFourBitFolderLoadsWithItsTiedHeadQuantisedAndAnswersAPicturePrompt) {
  tinymodel::TinyModelOptions options = VisionTesting::gemma3TextOptions();
  options.format = tinymodel::WeightFormat::affine4;
  // Every quantised input width a multiple of the group of 64.
  options.hiddenSize = 64;
  // The fixture's head dimension stays 16, so four heads give the attention output projection an
  // input of 64, and the feed-forward width of 128 is two groups. The fixture's own hidden size of
  // 32 would not fill one group.
  options.attentionHeads = 4;
  options.kvHeads = 2;
  options.intermediateSize = 128;
  VisionTesting::Gemma3Folder tiny({}, options);
  ASSERT_TRUE(tiny.model);
  const auto& language = tiny.model->languageModel();
  // Both ends of the tied embedding must be quantised modules. The prompt run afterwards is
  // checked only for its shape and for finite values, not against the reference.
  EXPECT_EQ(language.child("lm_head")->typeName(), "QuantizedLinear");
  EXPECT_EQ(language.child("model")->child("embed_tokens")->typeName(), "QuantizedEmbedding");
  const Array pixels = VisionTesting::pixelArray(VisionTesting::randomPictures(1, side), side);
  auto caches = tiny.model->newCache(nullptr);
  const Array logits = gemma3LogitsOf(tiny.model->prepare(gemma3PictureInput(gemma3PicturePrompt(), pixels), caches,
                                                          std::nullopt, LMCommon::PrefillParameters{}));
  ASSERT_EQ(logits.shape(), (arrays::Shape{1, 1, 262208}));
  for (const auto& row : gemma3Rows(logits))
    for (double v : row) ASSERT_TRUE(std::isfinite(v));
}

// Eight soft positions in two runs take the eight rows of the two pictures in order, the first
// four from the first picture.
TEST(Gemma3Model, TwoPicturesFillTheirSoftTokenRunsInOrder) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const VisionTesting::Gemma3Reference reference(tiny.folder.path());
  const auto pictures = VisionTesting::randomPictures(2, side, 17);
  const std::vector<std::int32_t> ids{300, 40, soft, soft, soft, soft, 41, soft, soft, soft, soft, 42, 43};
  const Array tokens(ids, {1, static_cast<std::int64_t>(ids.size())});
  const Array full = tiny.model->languageModel()(
      std::nullopt, nullptr, tiny.model->embedInputs(tokens, VisionTesting::pixelArray(pictures, side)));
  EXPECT_LT(gemma3RelativeError(gemma3Rows(full), reference.logits(ids, pictures)), 2e-4);
  // The same pictures the other way round give other logits after the runs.
  const Matrix swapped = reference.logits(ids, {pictures[1], pictures[0]}, 1);
  // The lower bound of 1e-2 is fifty times the agreement demanded above, so a swapped order could
  // not pass as rounding.
  EXPECT_GT(gemma3RelativeError(gemma3Rows(arrays::sliceAxis(full, 1, full.dim(1) - 1, full.dim(1))), swapped), 1e-2);
}
