// The Pixtral processor: pictures scaled to the longest edge and padded with
// black to whole patches, one image token per patch in front of the prompt,
// the single-picture rule, and the longest edge lowered to the tower's side.
#include "PixtralFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/pixtral/PixtralProcessor.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Passing nullopt leaves "longest_edge" out of "size" altogether, so the decoder has to supply its
// own value. With mean and std both 0.5, channel values from 0 to 1 land between -1 and 1.
PlainValue pixtralProcessorJSON(std::optional<std::int64_t> longestEdge) {
  PlainValue size = PlainValue::object();
  if (longestEdge) size["longest_edge"] = *longestEdge;
  return PlainValue{
      {"image_processor",
       {{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"size", size}, {"patch_size", 16}}},
      {"image_token", "[IMG]"},
      {"patch_size", 16}};
}

}  // namespace

TEST(PixtralProcessor, PicturesAreScaledToTheLongestEdgeAndPaddedToWholePatches) {
  VisionTesting::PixtralFolder tiny;
  PixtralProcessor processor(PixtralProcessorConfiguration::decode(pixtralProcessorJSON(1024)), tiny.context.tokenizer);
  EXPECT_EQ(processor.imageTokenId(), tinymodel::pixtralImageTokenId());
  // The ids of the bare prompt are the baseline: each case must end in exactly these, after its
  // image tokens.
  const std::vector<LMCommon::TokenID> text = tiny.context.tokenizer->encode("what is this?", true);
  // The token count is the padded width over 16 times the padded height over 16. For 1000 × 333
  // the scaled height is 333 · 1024 / 1000, about 341, padded to 352 = 22 · 16, which gives 64 ·
  // 22 = 1408 tokens.
  const struct {
    std::int64_t width, height, paddedWidth, paddedHeight, tokens;
  } cases[] = {
      {2000, 1000, 1024, 512, 2048},   // halved, no padding
      {1000, 333, 1024, 352, 1408},    // 1024 × 341, 11 black rows
      {300, 200, 1024, 688, 64 * 43},  // enlarged to 1024 × 683
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height));
    const auto input = processor.prepare(LMCommon::UserInput(
        "what is this?", {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(c.width, c.height, 255))}));
    ASSERT_TRUE(input.image);
    // The array puts height before width, the reverse of the order in the case table.
    EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{1, 3, c.paddedHeight, c.paddedWidth}));
    // The frame record holds the padded size in pixels, not in patches.
    EXPECT_EQ(*input.image->frames, (std::vector<LMCommon::THW>{LMCommon::THW(1, c.paddedHeight, c.paddedWidth)}));
    const auto ids = arrays::contiguous(input.text.tokens).toVector<std::int32_t>();
    // This has to be an ASSERT: the checks below step c.tokens past begin() and would run off a
    // shorter vector.
    ASSERT_EQ(ids.size(), text.size() + static_cast<std::size_t>(c.tokens));
    // The tiny tokenizer does not start with id 1: the image tokens lead.
    EXPECT_EQ(std::count(ids.begin(), ids.begin() + c.tokens, tinymodel::pixtralImageTokenId()), c.tokens);
    EXPECT_EQ(std::vector<LMCommon::TokenID>(ids.begin() + c.tokens, ids.end()), text);
    EXPECT_EQ(input.text.mask->shape(), input.text.tokens.shape());
    // White is (1 - 0.5) / 0.5 = 1; the padding is black, -1.
    const auto pixels = arrays::contiguous(input.image->pixels).toVector<float>();
    // Index of the first pixel of the bottom row in channel 0, for example 351 · 1024 in the
    // second case.
    const std::size_t lastRow = static_cast<std::size_t>((c.paddedHeight - 1) * c.paddedWidth);
    EXPECT_NEAR(pixels[0], 1.0f, 1e-3);
    // The 512-high case needs no padding, so its bottom row is still white. The other two end in
    // black rows, which together with the white first pixel shows that padding goes below the
    // picture.
    EXPECT_NEAR(pixels[lastRow], c.paddedHeight == 352 || c.paddedHeight == 688 ? -1.0f : 1.0f, 1e-3);
  }

  const auto twoPictures =
      LMCommon::UserInput("two?", {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(20, 20, 9)),
                                   LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(20, 20, 9))});
  // ADD_FAILURE covers a call that returns normally. An exception of another type is not caught
  // here and fails the test as well.
  try {
    (void)processor.prepare(twoPictures);
    ADD_FAILURE() << "two pictures were taken";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Kind::singleImageAllowed);
  }
  const auto plain = processor.prepare(LMCommon::UserInput("what is this?"));
  EXPECT_FALSE(plain.image);
  EXPECT_EQ(arrays::contiguous(plain.text.tokens).toVector<std::int32_t>().size(), text.size());
}

TEST(PixtralProcessor, TheLongestEdgeIsLoweredToTheTowersSide) {
  // Without "longest_edge" the edge is 1540, past the tiny tower's 32.
  VisionTesting::PixtralFolder tiny;
  PixtralProcessor processor(PixtralProcessorConfiguration::decode(pixtralProcessorJSON(std::nullopt)),
                             tiny.context.tokenizer);
  EXPECT_EQ(processor.longestEdge(), 1540);
  // checkModel changes the processor itself, so it has to run before prepare for the lower edge to
  // apply.
  processor.checkModel(*tiny.context.model);
  EXPECT_EQ(processor.longestEdge(), 32);
  const auto input = processor.prepare(
      LMCommon::UserInput("x", {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(300, 200, 7))}));
  // 300 × 200 scales to 32 × 21, and the height is then padded to two patches of 16.
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{1, 3, 32, 32}));

  // Two std values cannot serve three channels, and decoding already refuses them.
  auto bad = pixtralProcessorJSON(1024);
  bad["image_processor"]["image_std"] = PlainValue::array({0.5, 0.5});
  EXPECT_THROW(PixtralProcessorConfiguration::decode(bad), LMCommon::DecodingError);
}
