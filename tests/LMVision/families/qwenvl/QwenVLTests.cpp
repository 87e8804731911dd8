// The shared Qwen vision operations: rotary tables and the half rotation,
// the patch embedding's row order, the resize rule, patch cutting,
// placeholder expansion and splitting a prepared input after a cached
// prefix.
#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/VLMError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace LMVision;
using arrays::Array;
using LMCommon::THW;

namespace {

std::vector<float> qwenValues(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

}  // namespace

TEST(QwenVLBlocks, InverseFrequenciesTablesAndHalfRotation) {
  const QwenVL::VisionRotaryEmbedding forty(40, 10000.0f);
  const auto inverse = qwenValues(forty.inverseFreq());
  ASSERT_EQ(inverse.size(), 20u);
  EXPECT_EQ(inverse[0], 1.0f);
  EXPECT_NEAR(inverse[1], std::pow(10000.0, -0.05), 1e-7);

  const QwenVL::VisionRotaryEmbedding five(5, 10000.0f);
  const auto odd = qwenValues(five.inverseFreq());
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_NEAR(odd[1], std::pow(10000.0, -0.4), 1e-6);
  EXPECT_NEAR(odd[2], std::pow(10000.0, -0.8), 1e-7);

  EXPECT_EQ(five(0).shape(), (arrays::Shape{0, 3}));
  const Array table = five(4);
  EXPECT_EQ(table.shape(), (arrays::Shape{4, 3}));
  EXPECT_NEAR(qwenValues(table)[3 * 3 + 1], 3 * odd[1], 1e-6);

  EXPECT_EQ(qwenValues(QwenVL::rotateHalf(Array(std::vector<float>{1, 2, 3, 4}))), (std::vector<float>{-3, -4, 1, 2}));
  EXPECT_EQ(qwenValues(QwenVL::rotateHalf(Array(std::vector<float>{1, 2, 3, 4, 5}))),
            (std::vector<float>{-3, -4, -5, 1, 2}));
  const Array halves = QwenVL::rotateHalf(arrays::astype(Array({1.f, 2.f, 3.f, 4.f}, {1, 4}), arrays::Dtype::BFloat16));
  EXPECT_EQ(halves.dtype(), arrays::Dtype::BFloat16);
}

TEST(QwenVLBlocks, RotaryApplicationAndPatchEmbedding) {
  std::vector<float> values(3 * 2 * 8);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 3;
  const Array x = arrays::astype(Array(values, {3, 2, 8}), arrays::Dtype::BFloat16);
  const Array unchanged = QwenVL::applyVisionRotaryPositionEmbedding(x, arrays::zeros({3, 4}));
  EXPECT_EQ(unchanged.shape(), (arrays::Shape{1, 3, 2, 8}));
  EXPECT_EQ(unchanged.dtype(), arrays::Dtype::BFloat16);
  EXPECT_EQ(qwenValues(unchanged), qwenValues(x));

  // A quarter turn: column j becomes -column j + 4 and the other way round.
  const Array turned = QwenVL::applyVisionRotaryPositionEmbedding(
      Array(values, {3, 2, 8}), arrays::full({3, 4}, Array(static_cast<float>(M_PI / 2))));
  EXPECT_NEAR(qwenValues(turned)[0], -values[4], 1e-5);
  EXPECT_NEAR(qwenValues(turned)[4], values[0], 1e-5);

  // Each output row is the embedding of its own patch row: a weight that
  // reads one channel of one pixel picks that value out of every row.
  QwenVL::PatchEmbed embed(2, 2, 3, 2);
  std::vector<float> weight(2 * 2 * 2 * 2 * 3, 0.0f);
  weight[((0 * 2 + 1) * 2 + 0) * 2 * 3 + 1 * 3 + 2] = 1;  // output 0: frame 1, row 0, column 1, channel 2
  weight[24 + 0] = 2;                                     // output 1: frame 0, row 0, column 0, channel 0
  embed.update(std::map<std::string, Array>{{"proj.weight", Array(weight, {2, 2, 2, 2, 3})}});
  std::vector<float> rows(5 * 24);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i);
  const auto out = qwenValues(embed(Array(rows, {5, 24})));
  ASSERT_EQ(out.size(), 10u);
  for (int r = 0; r < 5; ++r) {
    // Rows run channel, frame, pixel row, pixel column.
    EXPECT_EQ(out[r * 2 + 0], rows[r * 24 + (2 * 2 + 1) * 4 + 0 * 2 + 1]) << r;
    EXPECT_EQ(out[r * 2 + 1], 2 * rows[r * 24]) << r;
  }
  EXPECT_THROW(embed(Array(std::vector<float>(25, 0.0f), {1, 25})), VLMError);
}

TEST(QwenVLSizing, TargetSizes) {
  struct Case {
    std::int64_t h, w, outH, outW;
  };
  const Case cases[] = {{1080, 1920, 728, 1316}, {1000, 500, 1008, 504}, {224, 224, 224, 224},    {28, 28, 56, 56},
                        {42, 42, 56, 56},        {70, 70, 84, 84},       {3024, 4032, 840, 1148}, {30, 6000, 28, 5992}};
  for (const auto& c : cases)
    EXPECT_EQ(QwenVL::targetSize(c.h, c.w, 28, 3136, 1003520), std::make_pair(c.outH, c.outW)) << c.h << "x" << c.w;
  // Sides near the stated limit stay finite and in range.
  EXPECT_NO_THROW(QwenVL::targetSize(2000000000, 2000000000, 28, 3136, 1003520));
}

TEST(QwenVLSizing, TargetSizeErrors) {
  struct Case {
    std::int64_t h, w, f, maxPixels;
    std::string message;
  };
  const Case cases[] = {
      {20, 100, 28, 1003520, "Height: 20 must be larger than factor: 28"},
      {100, 20, 28, 1003520, "Width: 20 must be larger than factor: 28"},
      {30, 6100, 28, 1003520, "Absolute aspect ratio must be smaller than 200: 6100 \xC3\x97 30"},
      {1000, 1000, 28, 100, "Invalid target dimensions: 0 \xC3\x97 0"},
      {1000, 1000, 28, -5, "Invalid target dimensions: 0 \xC3\x97 0"},
      {1000, 1000, 0, 100, "Factor must be positive: 0"},
  };
  for (const auto& c : cases) {
    try {
      QwenVL::targetSize(c.h, c.w, c.f, 0, c.maxPixels);
      ADD_FAILURE() << c.message;
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), VLMError::Kind::imageProcessingFailure);
      EXPECT_EQ(e.text(), c.message);
      EXPECT_EQ(std::string(e.what()), "Failed to process the image: " + c.message);
    }
  }
}

TEST(QwenVLSizing, PatchifyShapesAndOrder) {
  // Pixel (c, y, x) of frame n holds n*10000 + c*1000 + y*56 + x.
  auto frame = [](int n) {
    std::vector<float> v(3 * 56 * 56);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 56; ++y)
        for (int x = 0; x < 56; ++x) v[(c * 56 + y) * 56 + x] = static_cast<float>(n * 10000 + c * 1000 + y * 56 + x);
    return Array(v, {1, 3, 56, 56});
  };
  auto [one, grid] = QwenVL::patchify({frame(0)}, 2, 14, 2);
  EXPECT_EQ(one.shape(), (arrays::Shape{16, 1176}));
  EXPECT_EQ(grid, THW(1, 4, 4));
  // Row 2 is merge window (0, 0)'s patch (1, 0): pixel rows 14.., columns
  // 0..; value 1 of the row is pixel (0, 14, 1); frame 1 repeats frame 0.
  const auto values = qwenValues(one);
  EXPECT_EQ(values[2 * 1176 + 1], 14 * 56 + 1);
  EXPECT_EQ(values[2 * 1176 + 196 + 1], 14 * 56 + 1);
  // Row 4 starts merge window (0, 1): patch columns 2.. .
  EXPECT_EQ(values[4 * 1176], 28);

  auto [five, fiveGrid] = QwenVL::patchify({frame(0), frame(1), frame(2), frame(3), frame(4)}, 2, 14, 2);
  EXPECT_EQ(five.shape(), (arrays::Shape{48, 1176}));
  EXPECT_EQ(fiveGrid, THW(3, 4, 4));
  const auto last = qwenValues(arrays::sliceAxis(five, 0, 32, 33));
  EXPECT_EQ(last[0], 40000);
  EXPECT_EQ(last[196], 40000);  // the last frame used twice

  try {
    QwenVL::patchify({}, 2, 14, 2);
    ADD_FAILURE();
  } catch (const VLMError& e) {
    EXPECT_EQ(e.text(), "No images in video sequence");
  }
  EXPECT_THROW(QwenVL::patchify({frame(0)}, 0, 14, 2), VLMError);
  EXPECT_THROW(QwenVL::patchify({frame(0)}, 2, 14, 0), VLMError);
  EXPECT_THROW(QwenVL::patchify({frame(0)}, 3, 14, 2), VLMError);  // 56 is no multiple of 42
  EXPECT_THROW(QwenVL::patchify({frame(0), arrays::zeros({1, 3, 28, 56})}, 2, 14, 2), VLMError);
}

namespace {

// Vision markers are single tokens; every other character is its own code.
class MarkerTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::encode;
  std::vector<LMCommon::TokenID> encode(const std::string& text, bool) const override {
    static const std::map<std::string, LMCommon::TokenID> markers = {
        {"<|vision_start|>", 1000}, {"<|vision_end|>", 1001}, {"<|image_pad|>", 1002}, {"<|video_pad|>", 1003}};
    std::vector<LMCommon::TokenID> ids;
    for (std::size_t i = 0; i < text.size();) {
      bool matched = false;
      for (const auto& [marker, id] : markers)
        if (text.compare(i, marker.size(), marker) == 0) {
          ids.push_back(id);
          i += marker.size();
          matched = true;
          break;
        }
      if (!matched) ids.push_back(static_cast<unsigned char>(text[i++]));
    }
    return ids;
  }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }
};

}  // namespace

TEST(QwenVLPlaceholders, ExpansionAndCountMismatch) {
  const MarkerTokenizer tokenizer;
  const auto prompt =
      tokenizer.encode("a<|vision_start|><|image_pad|><|vision_end|>b<|vision_start|><|image_pad|><|vision_end|>");
  const auto expanded =
      QwenVL::expandVisionPlaceholders(prompt, {THW(1, 4, 4), THW(1, 2, 4)}, "<|image_pad|>", 2, tokenizer);
  EXPECT_EQ(expanded,
            (std::vector<LMCommon::TokenID>{'a', 1000, 1002, 1002, 1002, 1002, 1001, 'b', 1000, 1002, 1002, 1001}));
  EXPECT_EQ(QwenVL::expandVisionPlaceholders(tokenizer.encode("plain"), {}, "<|image_pad|>", 2, tokenizer),
            tokenizer.encode("plain"));
  const std::vector<std::vector<LMCommon::TokenID>> mismatched = {
      prompt,                                                            // two blocks, one grid
      tokenizer.encode("<|vision_start|> <|image_pad|><|vision_end|>"),  // other tokens inside the block
      tokenizer.encode("<|vision_start|><|video_pad|><|vision_end|>"),   // another placeholder
  };
  for (const auto& ids : mismatched) {
    try {
      QwenVL::expandVisionPlaceholders(ids, {THW(1, 4, 4)}, "<|image_pad|>", 2, tokenizer);
      ADD_FAILURE();
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), VLMError::Kind::processing);
      EXPECT_EQ(std::string(e.what()),
                "Processing error: Number of placeholder tokens does not match number of frames");
    }
  }
}

namespace {

constexpr std::int64_t qwenImageToken = 7, qwenVideoToken = 8;

// Text 1 2 [image A: 4 tokens] 3 [image B: 2 tokens] 4; A is (1, 4, 4), B
// (1, 2, 4) with merge size 2; pixel row r holds the value r.
LMCommon::LMInput twoImageInput(std::optional<Array> mask = std::nullopt) {
  const std::vector<std::int32_t> ids = {1, 2, 7, 7, 7, 7, 3, 7, 7, 4};
  std::vector<float> pixels(24 * 2);
  for (int r = 0; r < 24; ++r) pixels[r * 2] = pixels[r * 2 + 1] = static_cast<float>(r);
  return LMCommon::LMInput(LMCommon::LMInput::Text(Array(ids, {1, 10}), std::move(mask)),
                           LMCommon::LMInput::ProcessedImage{Array(pixels, {24, 2}), std::nullopt,
                                                             std::vector<THW>{THW(1, 4, 4), THW(1, 2, 4)}});
}

}  // namespace

TEST(QwenVLPrefixSplit, InputAfterPrefixCases) {
  auto split = [](const LMCommon::LMInput& input, std::int64_t n) {
    return QwenVL::inputAfterPrefix(input, n, qwenImageToken, qwenVideoToken, 2);
  };
  const auto input = twoImageInput();

  // Before both images: the whole image part and the token tail.
  auto whole = split(input, 2);
  ASSERT_TRUE(whole);
  EXPECT_EQ(qwenValues(whole->text.tokens), (std::vector<float>{7, 7, 7, 7, 3, 7, 7, 4}));
  EXPECT_EQ(whole->image->pixels.dim(0), 24);
  EXPECT_EQ(whole->image->frames->size(), 2u);

  // Between the images: only the second one remains.
  auto second = split(input, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text.tokens.shape(), (arrays::Shape{1, 3}));
  EXPECT_EQ(*second->image->frames, (std::vector<THW>{THW(1, 2, 4)}));
  EXPECT_EQ(qwenValues(second->image->pixels).front(), 16);

  EXPECT_FALSE(split(input, 0));
  EXPECT_FALSE(split(input, 10));
  EXPECT_FALSE(split(input, 4));  // ends between the 2nd and 3rd of A's tokens
  EXPECT_FALSE(split(input, 9));  // every image in the prefix

  // Masks: all ones is kept (as ones of the tail's length), any 0 refuses.
  auto masked = split(twoImageInput(arrays::ones({1, 10}, arrays::Dtype::Int32)), 7);
  ASSERT_TRUE(masked && masked->text.mask);
  EXPECT_EQ(masked->text.mask->shape(), (arrays::Shape{1, 3}));
  EXPECT_EQ(masked->text.mask->dtype(), arrays::Dtype::Int32);
  std::vector<std::int32_t> holed(10, 1);
  holed[9] = 0;
  EXPECT_FALSE(split(twoImageInput(Array(holed, {1, 10})), 7));

  // Text only; a video token anywhere, a video, or a second row refuse.
  const LMCommon::LMInput text(Array(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4}));
  auto tail = split(text, 1);
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->image);
  EXPECT_FALSE(split(LMCommon::LMInput(Array(std::vector<std::int32_t>{1, 8, 3, 4}, {1, 4})), 2));
  EXPECT_FALSE(split(LMCommon::LMInput(Array(std::vector<std::int32_t>{1, 2, 3, 4}, {2, 2})), 1));
  auto withVideo = text;
  withVideo.video =
      LMCommon::LMInput::ProcessedVideo{arrays::zeros({4, 2}), std::nullopt, std::vector<THW>{THW(1, 2, 2)}};
  EXPECT_FALSE(split(withVideo, 1));

  // Grids that do not match the tokens or pixels refuse.
  auto video = twoImageInput();
  video.image->frames = std::vector<THW>{THW(2, 4, 4), THW(1, 2, 4)};
  EXPECT_FALSE(split(video, 2));
  auto fewerRows = twoImageInput();
  fewerRows.image->pixels = arrays::zeros({20, 2});
  EXPECT_FALSE(split(fewerRows, 2));
  auto positioned = twoImageInput();
  positioned.image->positionIds = arrays::zeros({3, 10});
  EXPECT_FALSE(split(positioned, 2));
}
