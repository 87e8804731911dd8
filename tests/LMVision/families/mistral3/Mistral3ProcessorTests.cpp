// The Mistral3 processor: the 24-patch budget (never enlarging), black
// padding to whole patches, one image token per merged square, the
// template's image token widened in a chat, and the pictures refused.
#include "../pixtral/PixtralFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/mistral3/Mistral3Processor.hpp>

#include <tinymodel/TinyTokenizer.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Without a longest edge the size object stays empty. A mean and deviation of 0.5 map channel
// values from 0..1 to -1..1, so white becomes (1 - 0.5) / 0.5 = 1 and black becomes -1, the two
// values the pixel checks look for.
Mistral3VLMProcessorConfiguration mistral3ProcessorConfiguration(std::optional<std::int64_t> longestEdge) {
  PlainValue size = PlainValue::object();
  if (longestEdge) size["longest_edge"] = *longestEdge;
  return Mistral3VLMProcessorConfiguration::decode(PlainValue{
      {"image_processor",
       {{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"size", size}, {"patch_size", 14}}},
      {"image_token", "[IMG]"},
      {"patch_size", 14}});
}

}  // namespace

TEST(Mistral3Processor, PicturesAreSizedByTheirPatchBudget) {
  VisionTesting::PixtralFolder tiny(tinymodel::PixtralVisionSizes{.mistral3 = true});
  const struct {
    const char* name;
    std::optional<std::int64_t> longestEdge;
    std::int64_t width, height;
    std::optional<LMCommon::MediaSize> resize;
    // With 14-pixel patches the budget is 24 × 14 = 336 pixels. The 300 × 200 picture fits, so it
    // is only padded to 22 × 15 patches; halving each side and dropping the odd row gives 11 × 7 =
    // 77 tokens. The 1000 × 400 picture keeps its proportions despite the square request: about
    // 336 × 134, padded to 336 × 140, or 24 × 10 patches and 12 × 5 = 60 tokens.
    std::int64_t paddedWidth, paddedHeight, tokens;
  } cases[] = {
      {"shrunk to 336 × 168", std::nullopt, 1000, 500, std::nullopt, 336, 168, 72},
      {"kept and padded", 1540, 300, 200, std::nullopt, 308, 210, 77},
      {"the request's size first", std::nullopt, 1000, 400, LMCommon::MediaSize{500, 500}, 336, 140, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mistral3VLMProcessor processor(mistral3ProcessorConfiguration(c.longestEdge), tiny.context.tokenizer);
    LMCommon::UserInputProcessing processing;
    processing.resize = c.resize;
    const auto [picture, n] = processor.preprocessImage(
        VisionImage::fromRGBA8(VisionTesting::pixtralSolid(c.width, c.height, 255)), &processing);
    // The shape puts height before width, the reverse of the table's order.
    EXPECT_EQ(picture.pixels.shape(), (arrays::Shape{1, 3, c.paddedHeight, c.paddedWidth}));
    EXPECT_EQ(n, c.tokens);
    const auto values = arrays::contiguous(picture.pixels).toVector<float>();
    EXPECT_NEAR(values[0], 1.0f, 1e-3);                                                                       // white
    // The flat values begin with the top row of the first channel, so index 307 is that row's last
    // pixel. It lies beyond the picture's 300 columns and must be padding. The 336-wide cases fill
    // their width and have none on the right.
    if (c.paddedWidth == 308) EXPECT_NEAR(values[static_cast<std::size_t>(c.paddedWidth - 1)], -1.0f, 1e-3);  // black
  }

  Mistral3VLMProcessor processor(mistral3ProcessorConfiguration(std::nullopt), tiny.context.tokenizer);
  const struct {
    const char* name;
    LMCommon::UserInput input;
    // Refusals are told apart by kind, so the wording of a message may change freely.
    VLMError::Kind kind;
  } refusals[] = {
      {"two pictures",
       LMCommon::UserInput("two?", {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(30, 30, 9)),
                                    LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(30, 30, 9))}),
       VLMError::Kind::singleImageAllowed},
      // One patch of 14: no whole 2 × 2 square, so no image token at all.
      {"a 1 × 1 picture",
       LMCommon::UserInput("tiny?", {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(1, 1, 9))}),
       VLMError::Kind::processing},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      (void)processor.prepare(r.input);
      ADD_FAILURE() << "taken";
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), r.kind);
    }
  }
}

TEST(Mistral3Processor, AChatPictureBecomesOneImageTokenPerMergedSquare) {
  // The folder's processor, capped at the tower's 32 pixels: a 64 × 48
  // picture becomes 32 × 24, 8 × 6 patches, 4 × 3 merged squares.
  VisionTesting::PixtralFolder tiny(tinymodel::PixtralVisionSizes{.mistral3 = true});
  // A borrowed view of the processor that the context owns, needed to read the side limit.
  const auto* processor = dynamic_cast<Mistral3VLMProcessor*>(tiny.context.processor.get());
  ASSERT_TRUE(processor);
  EXPECT_EQ(processor->maxSide(), 32);
  LMCommon::Chat::Message message = LMCommon::Chat::Message::user("what is this?");
  message.images = {LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(64, 48, 200))};
  // The image part comes before the text part although the message was built from its text first.
  EXPECT_EQ(
      LMVision::Mistral3MessageGenerator().generate(message).at("content"),
      PlainValue::array({PlainValue{{"type", "image"}}, PlainValue{{"type", "text"}, {"text", "what is this?"}}}));
  const auto input = tiny.context.processor->prepare(LMCommon::UserInput::fromChat({message}));
  ASSERT_TRUE(input.image);
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{1, 3, 24, 32}));
  const auto ids = arrays::contiguous(input.text.tokens).toVector<std::int32_t>();
  const auto image = static_cast<std::int32_t>(tinymodel::pixtralImageTokenId());
  // Twelve is 4 × 3, the merged squares of the resized picture. The original 64 × 48 pixels would
  // have given 16 × 12 patches and 48 tokens.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), image), 12);
  // The image tokens stand together where the template wrote "[IMG]", and
  // the text around them keeps one beginning-of-text token.
  const auto first = std::find(ids.begin(), ids.end(), image);
  // Together with the count of 12 above, a run of 12 from the first one shows that no image token
  // lies elsewhere.
  EXPECT_TRUE(std::all_of(first, first + 12, [&](std::int32_t id) { return id == image; }));
  const auto bos = static_cast<std::int32_t>(tinymodel::TinyTokenizer::idOf(tinymodel::TinyTokenizer::bosToken));
  // Expanding the image token must not add a second beginning-of-text token; the one present has
  // to stay in front.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), bos), 1);
  EXPECT_EQ(ids.front(), bos);
}
