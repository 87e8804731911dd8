// The Gemma 4 vision-language model on tiny random folders loaded as the
// helper loads them: the tower against a double-precision pass, prompts with
// pictures and video against an independent forward pass (attention opened
// both ways inside each run of media tokens), cached decoding, the count
// mismatches, per-picture crops of a padded batch, video soft tokens per
// frame, the drafter's state entries and the weight rewriting.
#include "Gemma4Fixture.hpp"

#include <LMVision/VLMError.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace VisionTesting;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::THW;
using tinymodel::Gemma4VisionSizes;

namespace {

// Every axis but the last is flattened, so row r of the result is position r counted across the
// batch: [1, 4, D] gives four rows, and [1, 6, D] input embeddings give one row per prompt token.
// Widening to double lets the rows stand beside the reference pass.
std::vector<std::vector<double>> gemma4Rows(const arrays::Array& soft) {
  const std::int64_t D = soft.dim(-1);
  const std::vector<float> values =
      arrays::contiguous(arrays::astype(arrays::reshape(soft, {-1, D}), arrays::Dtype::Float32)).toVector<float>();
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < values.size(); i += static_cast<std::size_t>(D))
    rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                      values.begin() + static_cast<std::ptrdiff_t>(i + static_cast<std::size_t>(D)));
  return rows;
}

// One relative error for the whole table: the largest difference over the largest expected
// magnitude, so a difference of 2e-5 against a largest value of 0.5 gives 4e-5. The loops follow
// `expected`; a missing row or column in `got` throws through at(), while extra rows are not
// looked at, so callers check the shape or cut the rows first.
double gemma4RowGap(const std::vector<std::vector<double>>& got, const std::vector<std::vector<double>>& expected) {
  // The floor on the scale keeps the division defined when every expected value is zero.
  double gap = 0, scale = 1e-9;
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      gap = std::max(gap, std::abs(got.at(r).at(c) - expected[r][c]));
      scale = std::max(scale, std::abs(expected[r][c]));
    }
  return gap / scale;
}

LMCommon::PrefillParameters gemma4Prefill() { return LMCommon::PrefillParameters(); }

// A batch of one prompt with a mask of ones, so no position counts as padding. The media are
// attached as given, without comparing them with the placeholders in `ids`; the refusal test
// relies on that to build prompts that do not fit their pictures.
LMInput gemma4Input(const std::vector<std::int32_t>& ids, std::optional<LMInput::ProcessedImage> image,
                    std::optional<LMInput::ProcessedVideo> video = std::nullopt) {
  const auto L = static_cast<std::int64_t>(ids.size());
  return LMInput(LMInput::Text(Array(ids, {1, L}), arrays::ones({1, L}, arrays::Dtype::Int8)), std::move(image),
                 std::move(video));
}

// prepare may hand back either tokens still to be run or a finished output. These tests need the
// output, and the throw ends the test with a readable message instead of a null dereference.
Array gemma4Logits(const LMCommon::PrepareResult& result) {
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  if (!output) throw std::logic_error("prepare gave tokens");
  return output->logits;
}

}  // namespace

TEST(Gemma4VisionTower, SoftTokensEqualTheDoublePrecisionPass) {
  struct Case {
    const char* name;
    std::int64_t height, width, tokens;
    Gemma4VisionSizes sizes;
  };
  Gemma4VisionSizes clipped;
  // All three switches are set together, so the last case passes through clipping and
  // standardising in one run while the first two keep the default sizes.
  clipped.clippingBounds = clipped.clippedLinears = clipped.standardize = true;
  const Case cases[] = {
      // 3 × 2 patches, n = max(6 div 9, 1) = 1 with cells of 2 × 2: the
      // third patch row falls into a cell past n.
      {"48 x 32, K = 3", 48, 32, 1, {}},
      {"96 x 48: two cells of 3 x 3", 96, 48, 2, {}},
      {"96 x 96 with clipping and standardising", 96, 96, 4, clipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gemma4Folder fixture(c.sizes);
    ASSERT_TRUE(fixture.model);
    const Array pixels = gemma4Pixels(1, c.height, c.width);
    // The same two stages that feed the prompt: the tower pools patches into cells, then the
    // embedder brings them to the text model's hidden size. With patches of 16 pixels, 96 x 48 is
    // 6 × 3 = 18 patches, and 18 div 9 gives two soft tokens.
    const Array soft = fixture.model->embedder()(fixture.model->visionTower()(pixels));
    // Checked before the values because the gap below walks only the expected rows and would not
    // notice surplus ones.
    ASSERT_EQ(soft.shape(), (arrays::Shape{1, c.tokens, fixture.model->configuration().textConfiguration.hiddenSize}));
    const auto expected = Gemma4Testing::gemma4ReferenceSoftTokens(
        fixture.folder.path(), gemma4Picture(pixels, 0, c.height, c.width), c.height, c.width);
    EXPECT_LT(gemma4RowGap(gemma4Rows(soft), expected), 1e-4);
  }
}

TEST(Gemma4VisionTower, PoolingAveragesEachCellInOneProduct) {
  // The 3 × 2 grid of a 48 × 32 picture into one output: patches (0, 0),
  // (0, 1), (1, 0), (1, 1) share cell 0 at a quarter each; the third row
  // belongs to cell 1, which is not kept.
  const std::vector<float> weights = arrays::contiguous(LMVision::gemma4PoolingWeights(3, 2, 1)).toVector<float>();
  // A quarter and zero are exact in binary, so the whole vector is compared for equality; the
  // ninths further down are not, and need the float tolerance.
  EXPECT_EQ(weights, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.0f, 0.0f}));
  // 6 × 3 patches into two cells of 3 × 3.
  const std::vector<float> two = arrays::contiguous(LMVision::gemma4PoolingWeights(6, 3, 2)).toVector<float>();
  // The weights lie as [patch, cell], so patch p has its two entries at 2p and 2p + 1. Patches
  // count row by row, three to a row: 0 to 8 fill the upper cell and 9 to 17 the lower. For patch
  // 10, entry 21 is 1/9 and entry 20 is 0.
  for (std::size_t patch = 0; patch < 18; ++patch) {
    EXPECT_FLOAT_EQ(two[patch * 2 + (patch < 9 ? 0 : 1)], 1.0f / 9.0f) << patch;
    EXPECT_EQ(two[patch * 2 + (patch < 9 ? 1 : 0)], 0.0f) << patch;
  }
}

TEST(Gemma4Prompt, APictureChatEqualsTheReferenceAndCachedDecodingEqualsTheFullPass) {
  // Three shared layers reading caches 3 and 4; and every layer counted as
  // shared, where each layer keeps its own cache.
  for (const std::int64_t shared : {3, 8}) {
    SCOPED_TRACE("shared layers: " + std::to_string(shared));
    tinymodel::TinyModelOptions options = gemma4TextOptions();
    options.gemma4KvSharedLayers = shared;
    Gemma4Folder fixture({}, options);
    ASSERT_TRUE(fixture.model && fixture.context.processor);
    // Only layers with keys and values of their own get a cache: 8 − 3 = 5. With all eight counted
    // as shared there would be no layer left to read from, so each one keeps its own and the count
    // is 8.
    EXPECT_EQ(fixture.model->newCache(nullptr).size(), shared == 8 ? 8u : 5u);
    std::vector<std::uint8_t> rgba;
    // A gradient that differs along both axes and between channels, so swapped rows, columns or
    // channels would change the soft tokens. The largest value is 190 (2 · 95, or 95 + 95), so no
    // channel wraps around.
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x)
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2),
                                 static_cast<std::uint8_t>((x + y) % 256), 255});
    const auto chat = LMCommon::UserInput::fromChat(
        {LMCommon::Chat::Message::user("what is in it?", {LMCommon::UserInputImage::pixels({96, 96, rgba})})});
    const LMInput input = fixture.context.processor->prepare(chat);
    ASSERT_TRUE(input.image);
    // The ids are taken from the prepared input rather than written out, because the chat template
    // adds its own tokens and the processor has widened the placeholder. A 96 × 96 picture has 2 ×
    // 2 cells of 48 pixels, hence four picture tokens.
    std::vector<std::int32_t> ids = gemma4Ids(input.text.tokens);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), gemma4Token("<|image|>")), 4);

    auto caches = fixture.model->newCache(nullptr);
    // The gap below compares row 0 with position 0, so with a picture prepare has to return logits
    // for the whole prompt and not just its last token. The same call fills the caches that the
    // decoding steps continue from.
    Array logits = gemma4Logits(fixture.model->prepare(input, caches, std::nullopt, gemma4Prefill()));
    // The reference starts from the processor's pixels and not from `rgba`, so resizing and
    // rescaling stay out of this comparison.
    const auto soft = Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(),
                                                               gemma4Picture(input.image->pixels, 0, 96, 96), 96, 96);

    // Greedy steps through the caches, past the window of 4, each against the
    // reference over the whole sequence so far.
    const std::size_t promptLength = ids.size();
    auto expected = LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(), gemma4ReferenceInput(ids, soft, {}));
    EXPECT_LT(gemma4Gap(logits, expected), 1e-4);
    for (int step = 0; step < 5; ++step) {
      // After the prompt the logits have one row per prompt token, after a step just one; taking
      // the last row serves both.
      const Array last = arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1));
      const auto next = static_cast<std::int32_t>(
          arrays::contiguous(arrays::astype(arrays::argmax(arrays::reshape(last, {-1}), 0), arrays::Dtype::Int64))
              .toVector<std::int64_t>()
              .front());
      // The token joins `ids` before the reference runs, so the reference's last row, ids.size() -
      // 1, is the position the step has just computed. With a prompt of 20 tokens, the first
      // step's single row is compared with reference row 20.
      ids.push_back(next);
      logits = fixture.model->callAsFunction(Array(std::vector<std::int32_t>{next}, {1, 1}), &caches);
      expected = LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(), gemma4ReferenceInput(ids, soft, {}));
      EXPECT_LT(gemma4Gap(logits, expected, ids.size() - 1), 1e-4) << "step " << step;
    }
    EXPECT_GT(ids.size(), promptLength);
  }
}

TEST(Gemma4Prompt, TextAloneIsPrefilledInChunksAndThenItsLastToken) {
  Gemma4Folder fixture;
  std::vector<std::int32_t> ids;
  // Thirteen different ids, 30, 37, … 114: a token skipped, repeated or moved at a chunk border
  // would alter the logits. Thirteen is no multiple of the step size 4, so the chunks cannot all
  // be full.
  for (std::int32_t i = 0; i < 13; ++i) ids.push_back(30 + 7 * i);
  for (const auto chunking :
       {LMCommon::PrefillParameters::Chunking::balanced, LMCommon::PrefillParameters::Chunking::unchunked}) {
    LMCommon::PrefillParameters prefill;
    prefill.stepSize = 4;
    prefill.chunking = chunking;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    prefill.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    auto caches = fixture.model->newCache(nullptr);
    const Array logits =
        gemma4Logits(fixture.model->prepare(gemma4Input(ids, std::nullopt), caches, std::nullopt, prefill));
    // The balanced prefill runs the earlier tokens only to fill the caches and leaves the last one
    // for the pass that gives logits, hence one row. Unchunked, all 13 tokens go through one pass
    // and each has its row.
    ASSERT_EQ(logits.dim(1), chunking == LMCommon::PrefillParameters::Chunking::unchunked ? 13 : 1);
    const auto expected = LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(), ids);
    // Either way the last row belongs to position 12, so it is cut out and compared with reference
    // row 12.
    EXPECT_LT(gemma4Gap(arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1)), expected, 12), 1e-4);
    ASSERT_FALSE(reports.empty());
    // The final report has to count the last token too: 13 of 13, not the 12 that were prefilled
    // ahead of it. The cache offset below must agree, or the next token would be decoded at the
    // wrong position.
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{13}, std::int64_t{13}));
    EXPECT_EQ(caches.front()->offset(), 13);
  }
}

TEST(Gemma4Prompt, TokenTypes0112_22SeeEachOtherBothWaysInsideEachRun) {
  Gemma4Folder fixture;
  ASSERT_TRUE(fixture.model);
  const auto image = static_cast<std::int32_t>(gemma4Token("<|image|>"));
  const auto video = static_cast<std::int32_t>(gemma4Token("<|video|>"));
  const std::vector<std::int32_t> ids{40, image, image, 41, video, video};
  const Array tokens(ids, {1, 6});
  // Text gets type 0, picture tokens 1 and video tokens 2. These types mark the runs inside which
  // attention opens both ways.
  const std::vector<std::int32_t> types = gemma4Ids(LMVision::gemma4TokenTypeIds(tokens, image, video, std::nullopt));
  EXPECT_EQ(types, (std::vector<std::int32_t>{0, 1, 1, 0, 2, 2}));

  // A 96 × 48 picture and one frame of that size: two soft tokens each.
  const Array picture = gemma4Pixels(1, 96, 48, 5), frame = gemma4Pixels(1, 96, 48, 6);
  auto caches = fixture.model->newCache(nullptr);
  const Array logits =
      gemma4Logits(fixture.model->prepare(gemma4Input(ids, LMInput::ProcessedImage{picture, std::nullopt, std::nullopt},
                                                      LMInput::ProcessedVideo{frame, std::nullopt, std::nullopt}),
                                          caches, std::nullopt, gemma4Prefill()));
  const auto imageRows =
      Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(), gemma4Picture(picture, 0, 96, 48), 96, 48);
  const auto videoRows =
      Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(), gemma4Picture(frame, 0, 96, 48), 96, 48);
  const auto input = gemma4ReferenceInput(ids, imageRows, videoRows);
  // Checks the reference's own grouping before relying on it: −1 leaves the text tokens at 0 and 3
  // causal, and the text between the two runs gives the video a group of its own.
  EXPECT_EQ(input.groups, (std::vector<int>{-1, 0, 0, -1, 1, 1}));
  EXPECT_LT(gemma4Gap(logits, LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(), input)), 1e-4);
  // Causal attention alone would differ: the first token of each run reads
  // the second.
  const auto causal = LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(),
                                                           gemma4ReferenceInput(ids, imageRows, videoRows, false));
  // Position 1 is the first picture token and the earliest one that can read ahead, to position 2.
  // A gap above 1e-2, a hundred times the tolerance used for agreement, shows that the match above
  // does depend on the opened attention.
  EXPECT_GT(gemma4Gap(arrays::sliceAxis(logits, 1, 1, 2), causal, 1), 1e-2);

  // A folder that keeps attention causal matches the causal pass.
  Gemma4VisionSizes causalSizes;
  // Only the attention flag differs from `fixture`. The comparison below sets this folder's model
  // against a reference computed from the other folder, so both must keep the same seed, layers
  // and remaining sizes; a change made to one has to be made to both.
  causalSizes.bidirectional = false;
  Gemma4Folder plain(causalSizes);
  auto plainCaches = plain.model->newCache(nullptr);
  const Array plainLogits =
      gemma4Logits(plain.model->prepare(gemma4Input(ids, LMInput::ProcessedImage{picture, std::nullopt, std::nullopt},
                                                    LMInput::ProcessedVideo{frame, std::nullopt, std::nullopt}),
                                        plainCaches, std::nullopt, gemma4Prefill()));
  EXPECT_LT(gemma4Gap(plainLogits, causal), 1e-4);
}

TEST(Gemma4Prompt, TwoPicturesOfDifferentSizesAreCroppedToTheirOwnFrames) {
  Gemma4Folder fixture;
  const auto image = static_cast<std::int32_t>(gemma4Token("<|image|>"));
  // Pictures 96 high × 48 wide and 48 high × 96 wide padded into 96 × 96:
  // two soft tokens each, where the padded size would give four.
  Array batch = arrays::zeros({2, 3, 96, 96});
  const Array tall = gemma4Pixels(1, 96, 48, 8), wide = gemma4Pixels(1, 48, 96, 9);
  // The pad pairs follow [count, channel, height, width]: the tall picture gains 48 columns on the
  // right, the wide one 48 rows below. The content stays in the top left corner, where a crop to
  // the frame's size finds it.
  batch = arrays::concatenate(
      {arrays::pad(tall, {{0, 0}, {0, 0}, {0, 0}, {0, 48}}), arrays::pad(wide, {{0, 0}, {0, 0}, {0, 48}, {0, 0}})}, 0);
  const std::vector<std::int32_t> ids{40, image, image, 41, image, image, 42};
  auto caches = fixture.model->newCache(nullptr);
  // The frames give time, height, width for each picture and tell the model what to crop. Read at
  // the padded size, the pictures would yield 4 + 4 soft tokens for the four picture tokens of the
  // prompt.
  const Array logits = gemma4Logits(fixture.model->prepare(
      gemma4Input(ids, LMInput::ProcessedImage{batch, std::nullopt, std::vector<THW>{THW(1, 96, 48), THW(1, 48, 96)}}),
      caches, std::nullopt, gemma4Prefill()));
  auto rows = Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(), gemma4Picture(tall, 0, 96, 48), 96, 48);
  const auto second =
      Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(), gemma4Picture(wide, 0, 48, 96), 48, 96);
  // Rows are appended in batch order because the reference input hands them out in prompt order:
  // positions 1 and 2 take the tall picture's, 4 and 5 the wide one's.
  rows.insert(rows.end(), second.begin(), second.end());
  EXPECT_LT(gemma4Gap(logits,
                      LMTextTesting::gemma4ReferenceLogits(fixture.folder.path(), gemma4ReferenceInput(ids, rows, {}))),
            1e-4);
}

TEST(Gemma4Prompt, VideoFramesKeepTheirFirstSoftTokens) {
  Gemma4Folder fixture;
  const auto video = static_cast<std::int32_t>(gemma4Token("<|video|>"));
  // Two 96 × 96 frames of four soft tokens each, two kept per frame.
  const Array frames = gemma4Pixels(2, 96, 96, 4);
  const std::vector<std::int32_t> ids{40, video, video, video, video, 41};
  // inputEmbeddings is called directly to see the merged rows before any text layer has mixed
  // them, so each video position can be compared with the soft token put there.
  const auto embedded = fixture.model->inputEmbeddings(Array(ids, {1, 6}), std::nullopt,
                                                       LMInput::ProcessedVideo{frames, std::nullopt, std::nullopt});
  const auto rows = gemma4Rows(embedded.embeddings);
  std::vector<std::vector<double>> expected;
  for (std::int64_t f = 0; f < 2; ++f) {
    const auto soft =
        Gemma4Testing::gemma4ReferenceSoftTokens(fixture.folder.path(), gemma4Picture(frames, f, 96, 96), 96, 96);
    // The reference gives all four soft tokens of a frame and only the first two are expected.
    // Taking the first four of all eight instead would fill the prompt from frame 0 alone.
    expected.insert(expected.end(), soft.begin(), soft.begin() + 2);
  }
  // Rows 1 to 4 are the video positions; rows 0 and 5 are text and are left out.
  EXPECT_LT(gemma4RowGap({rows.begin() + 1, rows.begin() + 5}, expected), 1e-4);
  // The per-layer table reads the video positions at id 0.
  ASSERT_TRUE(embedded.perLayerTokens);
  EXPECT_EQ(gemma4Ids(*embedded.perLayerTokens), (std::vector<std::int32_t>{40, 0, 0, 0, 0, 41}));
}

TEST(Gemma4Prompt, MismatchedCountsAndUnreadableVideoAreRefusedBeforeAnyCacheIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    // `picture` and `clip` say whether one 96 × 48 frame, worth two soft tokens, is attached.
    // `videoToken` says whether the folder's configuration names a video token; the ids hold video
    // tokens regardless, and in the last case their count would fit, so the refusal comes from the
    // missing setting.
    bool picture, clip, videoToken;
    std::string message;
  };
  const auto image = static_cast<std::int32_t>(gemma4Token("<|image|>"));
  const auto video = static_cast<std::int32_t>(gemma4Token("<|video|>"));
  const Case cases[] = {
      {"one picture token short",
       {40, image, 41},
       true,
       false,
       true,
       "Gemma4 image token count mismatch: encoder produced 2 soft tokens, but the prompt contains 1 image tokens."},
      {"one video token too many",
       {40, video, video, video, 41},
       false,
       true,
       true,
       "Gemma4 video token count mismatch: encoder produced 2 soft tokens, but the prompt contains 3 video tokens."},
      {"video for a model without a video token",
       {40, video, video, 41},
       false,
       true,
       false,
       "Processing error: This model does not read video."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gemma4VisionSizes sizes;
    sizes.videoToken = c.videoToken;
    Gemma4Folder fixture(sizes);
    auto caches = fixture.model->newCache(nullptr);
    std::optional<LMInput::ProcessedImage> picture;
    std::optional<LMInput::ProcessedVideo> clip;
    if (c.picture) picture = LMInput::ProcessedImage{gemma4Pixels(1, 96, 48), std::nullopt, std::nullopt};
    if (c.clip) clip = LMInput::ProcessedVideo{gemma4Pixels(1, 96, 48), std::nullopt, std::nullopt};
    // Two kinds of error are expected: a count that does not fit arrives as Gemma4Error, video
    // that the model cannot read as VLMError. ADD_FAILURE records the failure without leaving the
    // test, so the cache check below still runs.
    try {
      (void)fixture.model->prepare(gemma4Input(c.ids, picture, clip), caches, std::nullopt, gemma4Prefill());
      ADD_FAILURE() << "no error";
    } catch (const LMVision::VLMError& e) {
      EXPECT_EQ(e.errorDescription(), c.message);
    } catch (const LMVision::Gemma4Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.kind(), LMVision::Gemma4Error::Kind::multimodalTokenCountMismatch);
    }
    // An offset of zero shows that the refusal came before any text layer stored keys, so the same
    // caches can still serve a corrected prompt.
    for (const auto& cache : caches) EXPECT_EQ(cache->offset(), 0);
  }
  EXPECT_STREQ(LMVision::Gemma4Error::multimodalTokenCountMismatch("image", 560, 559).what(),
               "Gemma4 image token count mismatch: encoder produced 560 soft tokens, but the prompt contains 559 "
               "image tokens.");
}

TEST(Gemma4Decoding, DrafterStateIsReportedOnlyWhenAsked) {
  Gemma4Folder fixture;
  auto caches = fixture.model->newCache(nullptr);
  const std::vector<std::int32_t> prompt{40, 41, 42, 43, 44, 45};
  (void)fixture.model->prepare(gemma4Input(prompt, std::nullopt), caches, std::nullopt, gemma4Prefill());
  const LMInput::Text step(Array(std::vector<std::int32_t>{46}, {1, 1}));

  LMCommon::LMOutput::State ask;
  // The flag travels in the state passed to the call, so a caller asks again with each step. The
  // reply's state carries the last hidden states, the cache index for each kind of layer and the
  // shared keys and values.
  ask.set(LMCommon::mtpEmitFlagKey, std::optional<bool>(true));
  const auto reported = fixture.model->callAsFunction(step, &caches, ask);
  ASSERT_TRUE(reported.state);
  const auto hidden = reported.state->get(LMCommon::mtpLastHiddenStatesKey);
  ASSERT_TRUE(hidden);
  // One position only: the hidden states cover the token of this step, not the six of the prompt.
  EXPECT_EQ(hidden->shape(), (arrays::Shape{1, 1, fixture.model->configuration().textConfiguration.hiddenSize}));
  // Layers 7 (full) and 6 (sliding) are shared: they read caches 3 and 4.
  EXPECT_EQ(reported.state->get(LMCommon::mtpSharedKVSourceIndicesKey),
            (LMCommon::MTPLayerKindCounts{{"full_attention", 3}, {"sliding_attention", 4}}));
  const auto shared = reported.state->get(LMCommon::mtpSharedKVStatesKey);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->count("full_attention"), 1u);
  // The full layer's keys cover the prompt and the step, as cache 3 holds
  // them.
  EXPECT_EQ(shared->at("full_attention").first.dim(2), 7);
  // Six prompt tokens and one step make 7. The full layer keeps them all, so the length of its
  // keys equals the offset; a sliding layer's window is 4.
  EXPECT_EQ(caches[3]->offset(), 7);

  // Not asked, or asked with a value of another type: no state.
  for (int variant = 0; variant < 3; ++variant) {
    std::optional<LMCommon::LMOutput::State> state;
    if (variant == 1) {
      state.emplace();
      state->set(LMCommon::mtpEmitFlagKey, std::optional<bool>(false));
    } else if (variant == 2) {
      state.emplace();
      state->set(LMCommon::LMOutput::Key<std::int64_t>{"mtp.emitDrafterState"}, std::optional<std::int64_t>(1));
    }
    // Fresh caches for each variant, so every step starts at position 0 and none depends on what
    // an earlier one stored.
    auto fresh = fixture.model->newCache(nullptr);
    EXPECT_FALSE(fixture.model->callAsFunction(step, &fresh, state).state) << variant;
  }
}

TEST(Gemma4Weights, SanitizingRenamesDropsAndKeepsClippingBoundsOnlyForClippedTowers) {
  for (const bool clipped : {false, true}) {
    SCOPED_TRACE(clipped ? "clipped" : "not clipped");
    Gemma4VisionSizes sizes;
    // The bounds are written to the folder in both runs, and only the clipped linears change.
    // Whether a bound survives sanitizing is thus decided by the configuration and not by its
    // presence among the weights.
    sizes.clippingBounds = true;
    sizes.clippedLinears = clipped;
    Gemma4Folder fixture(sizes);
    ASSERT_TRUE(fixture.model);
    // Only the names are compared, so one array serves every entry.
    const Array one = arrays::zeros({1});
    // With eight layers and three shared, text layer 6 owns no keys, and its k_proj is dropped
    // while layer 4's stays. The vision tower's layer 6 has the same index and must survive, so
    // the rule may look only at text names. The rotary, audio and lm_head entries go in both runs.
    LMCommon::WeightMap weights{
        {"model.language_model.layers.3.mlp.gate_proj.weight", one},
        {"model.language_model.layers.6.self_attn.k_proj.weight", one},
        {"model.language_model.layers.4.self_attn.k_proj.weight", one},
        {"model.vision_tower.encoder.layers.6.self_attn.k_proj.linear.weight", one},
        {"model.vision_tower.encoder.layers.0.mlp.up_proj.input_min", one},
        {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", one},
        {"model.audio_tower.conv.weight", one},
        {"model.embed_audio.embedding_projection.weight", one},
        {"language_model.lm_head.weight", one},
        {"model.embed_vision.embedding_projection.weight", one},
    };
    std::set<std::string> names;
    for (const auto& [name, value] : fixture.model->sanitize(weights)) names.insert(name);
    // Text names swap their prefix, from model.language_model to language_model.model, while the
    // vision names only lose the leading "model.".
    std::set<std::string> expected{
        "language_model.model.layers.3.mlp.gate_proj.weight", "language_model.model.layers.4.self_attn.k_proj.weight",
        "vision_tower.encoder.layers.6.self_attn.k_proj.linear.weight", "embed_vision.embedding_projection.weight"};
    if (clipped) expected.insert("vision_tower.encoder.layers.0.mlp.up_proj.input_min");
    EXPECT_EQ(names, expected);
  }
}
