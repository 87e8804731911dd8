// The Gemma 3 processor: the picture steps (fit, stretch, normalise), the
// placeholder expansion through the tiny folder's template and tokenizer,
// the refusal of a prompt whose placeholders do not match its pictures, and
// the configurations refused at decoding and at load.
#include "Gemma3Fixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/gemma3/Gemma3Processor.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Tests the processor from its JSON configuration to the model input it prepares. The helpers here
// build a configuration for a chosen square side and synthetic RGBA pictures; the picture steps
// are tested on a processor made straight from that configuration, while prompt expansion goes
// through the processor of a loaded tiny folder, which has a template and tokenizer. Bad
// configurations are refused at two points: decoding rejects what is malformed in itself, and
// loading rejects what disagrees with the model beside it.
PlainValue gemma3ProcessorJSON(std::int64_t side) {
  PlainValue json = LMCommon::JSON5Reader::parse(R"({
    processor_class: "Gemma3Processor", image_processor_type: "Gemma3ImageProcessor",
    do_normalize: true, do_rescale: true, do_resize: true, image_mean: [0.5, 0.5, 0.5], image_std: [0.5, 0.5, 0.5],
    image_seq_length: 256, resample: 3, rescale_factor: 0.00392156862745098, do_pan_and_scan: false})");
  // Height and width are set to the same side, so a test that needs them to disagree with the
  // model changes one afterwards.
  json["size"] = PlainValue{{"height", side}, {"width", side}};
  return json;
}

// The second constructor argument is null, so this processor serves only the tests that call
// fittedImage() and preprocessImage(), not prepare().
Gemma3Processor gemma3ProcessorOfSide(std::int64_t side) {
  return Gemma3Processor(Gemma3ProcessorConfiguration::decode(gemma3ProcessorJSON(side)), nullptr);
}

// Four bytes are appended per pixel, row by row, with alpha 255, so the buffer ends with width ·
// height · 4 bytes.
LMCommon::RGBAPixelBuffer gemma3Solid(std::int64_t width, std::int64_t height, std::uint8_t value) {
  LMCommon::RGBAPixelBuffer buffer{width, height, {}};
  for (std::int64_t i = 0; i < width * height; ++i)
    buffer.pixels.insert(buffer.pixels.end(), {value, value, value, 255});
  return buffer;
}

// A picture whose halves differ, so two pictures give different pixels.
LMCommon::RGBAPixelBuffer gemma3Halves(std::uint8_t left, std::uint8_t right) {
  LMCommon::RGBAPixelBuffer buffer{40, 30, {}};
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      // The green channel is inverted, so the channels differ as well as the halves: with left = 0
      // and right = 255 the left half is (0, 255, 0) and the right half (255, 0, 255).
      const std::uint8_t v = x < 20 ? left : right;
      buffer.pixels.insert(buffer.pixels.end(), {v, static_cast<std::uint8_t>(255 - v), v, 255});
    }
  return buffer;
}

}  // namespace

// The fit uses the smaller of the two ratios, 896 / 1600 = 0.56, which gives 896 × 504 with the
// proportions kept. preprocessImage() then fills the full 896 × 896 square.
TEST(Gemma3Processor, APictureIsScaledToFitThenStretchedToTheSquare) {
  const Gemma3Processor processor = gemma3ProcessorOfSide(896);
  const VisionImage wide = VisionImage::fromRGBA8(gemma3Solid(1600, 900, 128));
  const ImageRect fitted = processor.fittedImage(wide).extent();
  EXPECT_DOUBLE_EQ(fitted.width, 896);
  EXPECT_DOUBLE_EQ(fitted.height, 504);
  EXPECT_EQ(processor.preprocessImage(wide).shape(), (arrays::Shape{1, 3, 896, 896}));
}

// Rescaling and normalising give (255 / 255 − 0.5) / 0.5 = 1 and (0 − 0.5) / 0.5 = −1. A solid
// picture stays solid when resized from 12 × 6 to 8 × 8, so every output value can be checked,
// including those at the edges.
TEST(Gemma3Processor, WhiteBecomesOneAndBlackMinusOne) {
  const Gemma3Processor processor = gemma3ProcessorOfSide(8);
  for (const auto& [value, expected] : std::vector<std::pair<std::uint8_t, float>>{{255, 1.0f}, {0, -1.0f}}) {
    const arrays::Array pixels = processor.preprocessImage(VisionImage::fromRGBA8(gemma3Solid(12, 6, value)));
    ASSERT_EQ(pixels.shape(), (arrays::Shape{1, 3, 8, 8}));
    for (float v : arrays::contiguous(pixels).toVector<float>()) ASSERT_NEAR(v, expected, 1e-4) << int(value);
  }
}

TEST(Gemma3Processor, TwoPicturesGiveTwoSoftTokenRunsAndTheirPixelsInOrder) {
  VisionTesting::Gemma3Folder tiny;
  ASSERT_TRUE(tiny.model);
  LMCommon::Chat::Message message;
  message.content = "compare them";
  // The second picture is the first with its halves exchanged, so a batch in the wrong order gives
  // different pixels.
  message.images = {LMCommon::UserInputImage::pixels(gemma3Halves(0, 255)),
                    LMCommon::UserInputImage::pixels(gemma3Halves(255, 0))};
  const auto input = tiny.context.processor->prepare(LMCommon::UserInput::fromChat({message}));

  const auto ids = arrays::contiguous(arrays::astype(input.text.tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  ASSERT_EQ(input.text.tokens.ndim(), 2);
  ASSERT_TRUE(input.text.mask);
  EXPECT_EQ(input.text.mask->shape(), input.text.tokens.shape());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 255999), 0);
  // Two separate runs of exactly four soft tokens.
  std::vector<int> runs;
  // A run starts at a soft token whose predecessor is not one, and its length is then counted
  // forward. Two adjacent placeholders with nothing between them would be counted as one run of 8
  // and fail.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == 262144 && (i == 0 || ids[i - 1] != 262144)) {
      int length = 0;
      while (i + length < ids.size() && ids[i + length] == 262144) ++length;
      runs.push_back(length);
    }
  EXPECT_EQ(runs, (std::vector<int>{4, 4}));

  ASSERT_TRUE(input.image);
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{2, 3, 28, 28}));
  ASSERT_TRUE(input.image->frames);
  ASSERT_EQ(input.image->frames->size(), 2u);
  EXPECT_EQ((*input.image->frames)[1].values(), std::make_tuple(std::int64_t{1}, std::int64_t{28}, std::int64_t{28}));
  // The context holds the processor through a more general type, so it is cast back to reach
  // preprocessImage().
  const auto* processor = dynamic_cast<const Gemma3Processor*>(tiny.context.processor.get());
  ASSERT_TRUE(processor);
  // The first picture is processed alone and must equal slot 0 of the batch exactly. Both take the
  // same steps, so no tolerance is needed.
  const auto first = arrays::contiguous(processor->preprocessImage(VisionImage::fromRGBA8(gemma3Halves(0, 255))));
  EXPECT_EQ(arrays::contiguous(arrays::sliceAxis(input.image->pixels, 0, 0, 1)).toVector<float>(),
            first.toVector<float>());

  // The prepared input runs through the model.
  auto caches = tiny.model->newCache(nullptr);
  EXPECT_NO_THROW(tiny.model->prepare(input, caches, std::nullopt, LMCommon::PrefillParameters{}));
}

TEST(Gemma3Processor, PlaceholdersThatDoNotMatchThePicturesAreRefused) {
  VisionTesting::Gemma3Folder tiny;
  const LMCommon::UserInputImage picture = LMCommon::UserInputImage::pixels(gemma3Halves(0, 255));
  // The message carries two image parts, while the cases below supply a single picture, so the
  // rendered prompt has one placeholder too many.
  PlainValue twoImages{{"role", "user"},
                       {"content", PlainValue::array({PlainValue{{"type", "image"}}, PlainValue{{"type", "image"}},
                                                      PlainValue{{"type", "text"}, {"text", "what?"}}})}};
  struct Case {
    const char* name;
    LMCommon::UserInput input;
    const char* message;
  };
  const std::vector<Case> cases{
      // Ready messages carrying no picture part render no placeholder.
      {"no picture part",
       LMCommon::UserInput::fromMessages({PlainValue{{"role", "user"}, {"content", "what is this?"}}}, {picture}),
       "The prompt holds 0 image placeholders for 1 pictures"},
      {"ready messages", LMCommon::UserInput::fromMessages({twoImages}, {picture}),
       "The prompt holds 2 image placeholders for 1 pictures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The count is compared after the messages are rendered, so the error text can state both
      // numbers, 0 or 2 placeholders against 1 picture.
      tiny.context.processor->prepare(c.input);
      ADD_FAILURE() << "prepared";
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), VLMError::Kind::processing);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The first three configurations fail in decode(): a mean of two values, a deviation of one, and
// no size at all. The later ones decode, and are refused only once the model's picture size and
// token count are known.
TEST(Gemma3Processor, ConfigurationsThatCannotServeTheModelAreRefused) {
  PlainValue shortMean = gemma3ProcessorJSON(28);
  shortMean["image_mean"] = PlainValue::array({0.5, 0.5});
  EXPECT_THROW(Gemma3ProcessorConfiguration::decode(shortMean), LMCommon::DecodingError);
  PlainValue shortStd = gemma3ProcessorJSON(28);
  shortStd["image_std"] = PlainValue::array({0.5});
  EXPECT_THROW(Gemma3ProcessorConfiguration::decode(shortStd), LMCommon::DecodingError);
  PlainValue noSize = gemma3ProcessorJSON(28);
  noSize.erase("size");
  EXPECT_THROW(Gemma3ProcessorConfiguration::decode(noSize), LMCommon::DecodingError);

  // At load, against the model: the square side and the soft tokens a picture.
  for (const auto& [key, value, message] : std::vector<std::tuple<std::string, std::int64_t, std::string>>{
           {"height", 56, "size.height 56 differs from the vision image_size 28"},
           {"image_seq_length", 9, "image_seq_length 9 differs from the 4 soft tokens"}}) {
    SCOPED_TRACE(key);
    VisionTesting::ScratchFolder folder;
    // The folder is written and loaded in separate steps, unlike in Gemma3Folder, because the
    // processor configuration has to be changed in between.
    tinymodel::writeGemma3VisionFolder(folder.path(), VisionTesting::gemma3TextOptions());
    PlainValue json = gemma3ProcessorJSON(28);
    // The shared JSON says 256 soft tokens, which would itself be refused by a model with 4.
    // Setting 4 first leaves one wrong value per case, so the expected message can only come from
    // that value. In the height case the width stays 28.
    json["image_seq_length"] = 4;
    if (key == "height")
      json["size"]["height"] = value;
    else
      json[key] = value;
    folder.write("preprocessor_config.json", json.dump());
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    try {
      VisionTesting::run(VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
      ADD_FAILURE() << "loaded";
    } catch (const LMCommon::ModelFactoryError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}
