// The FastVLM processor through the registry, with a word-level tokenizer
// folder whose chat template writes "<image>" for a picture part.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/fastvlm/FastVLMProcessor.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include "VisionTestSupport.hpp"

#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/json/DecodingError.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using VisionTesting::run;

// Adds the picture marker as id 14 to the tiny tokenizer, both in the list of added tokens and in
// the vocabulary. Both edits depend on the exact text of that JSON: if a search string is missing,
// replace gets npos and throws std::out_of_range.
std::string tokenizerJSON() {
  std::string json = LMTextTesting::tinyTokenizerJSON();
  const std::string added =
      R"({"id":14,"content":"<image>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],)";
  // Replaces the three characters that close the list. The new entry brings its own closing
  // bracket and comma, and including the next key in the search picks out the right list end.
  json.replace(json.find("}],\n  \"pre_tokenizer\""), 3, "},\n    " + added);
  json.replace(json.find("\"weather\":13"), 12, "\"weather\":13,\"<image>\":14");
  return json;
}

// Each part is followed by one space, and any part that is not an image is written as its text.
const char* chatTemplate =
    R"({"chat_template": "{% for m in messages %}{{ m.role }}: {% for c in m.content %}{% if c.type == 'image' %}<image> {% else %}{{ c.text }} {% endif %}{% endfor %}{% endfor %}"})";

// Both files have to be written before the tokenizer is built from the folder. The folder is
// declared first, so it is destroyed last and outlives the tokenizer.
struct Fixture {
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  Fixture() {
    folder.write("tokenizer.json", tokenizerJSON());
    folder.write("tokenizer_config.json", chatTemplate);
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
  }
  // Creates the processor by its registered name, so each test also runs the registry's lookup and
  // the decoding of the configuration.
  std::shared_ptr<LMCommon::UserInputProcessor> processor(const std::string& config) const {
    return run(LMVision::VLMProcessorTypeRegistry::shared().createModel(config, "FastVLMProcessor", tokenizer));
  }
};

// Mean 0 and deviation 1 make the normalisation an identity, so the tests can compare pixels with
// plain 0 and 1.
const std::string config = R"({"image_mean": [0, 0, 0], "image_std": [1, 1, 1],
  "crop_size": {"width": 1024, "height": 1024}})";

// Every byte is 255, alpha included, so the picture is opaque white and any black in the result
// was added by the processor.
LMCommon::UserInputImage whitePicture(std::int64_t width, std::int64_t height) {
  LMCommon::RGBAPixelBuffer bitmap{width, height,
                                   std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 255)};
  return LMCommon::UserInputImage::pixels(std::move(bitmap));
}

std::vector<std::int32_t> idsOf(const arrays::Array& a) { return arrays::contiguous(a).toVector<std::int32_t>(); }

}  // namespace

TEST(FastVLMProcessor, PadsAPictureToABlackSquareScalesItAndPutsOnePlaceholder) {
  const Fixture f;
  const auto input = f.processor(config)->prepare(LMCommon::UserInput("hello world", {whitePicture(300, 200)}));
  ASSERT_TRUE(input.image);
  const arrays::Array& pixels = input.image->pixels;
  ASSERT_EQ(pixels.shape(), (arrays::Shape{1, 3, 1024, 1024}));
  // 300 × 200 sits on 300 × 300 with 50 black rows above and below: in 1024
  // rows, about 171 black rows at each edge.
  const std::vector<float> v = arrays::contiguous(arrays::astype(pixels, arrays::Dtype::Float32)).toVector<float>();
  // The values are laid out plane by plane, then row by row, 1024 × 1024 to a plane.
  auto at = [&](int channel, int row, int column) {
    return v[static_cast<std::size_t>((channel * 1024 + row) * 1024 + column)];
  };
  // Rows 20 and 1003 mirror each other and lie well inside the black bands (50 / 300 × 1024 =
  // 170.7), clear of the blur that resampling leaves at the edge. Column 5 is white because the
  // sides get no padding.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at(c, 20, 512), 0.0f, 1e-3);
    EXPECT_NEAR(at(c, 1003, 512), 0.0f, 1e-3);
    EXPECT_NEAR(at(c, 512, 512), 1.0f, 1e-3);
    EXPECT_NEAR(at(c, 512, 5), 1.0f, 1e-3);
  }
  const std::vector<std::int32_t> ids = idsOf(input.text.tokens);
  // The picture's place is marked by the id −200, which is not one of the tokenizer's own ids.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), -200), 1);
  // The mask must be as long as the ids after the placeholder went in, with a 1 at every position.
  EXPECT_EQ(idsOf(arrays::astype(*input.text.mask, arrays::Dtype::Int32)), std::vector<std::int32_t>(ids.size(), 1));
  // Text on both sides of the placeholder: "user:" before, the words after.
  const auto place = std::find(ids.begin(), ids.end(), -200) - ids.begin();
  // Also guards the search above: had the placeholder come first, there would be no id before it.
  EXPECT_EQ(ids[static_cast<std::size_t>(place - 1)], 6);
  EXPECT_EQ(std::vector<std::int32_t>(ids.end() - 2, ids.end()), (std::vector<std::int32_t>{3, 4}));
}

TEST(FastVLMProcessor, TextOnlyPromptsKeepTheTemplateIdsAndTwoPicturesAreRefused) {
  const Fixture f;
  const auto processor = f.processor(config);
  const auto input = processor->prepare(LMCommon::UserInput("hello world"));
  EXPECT_FALSE(input.image);
  // Renders the same message directly through the template, so the processor's ids are compared
  // with the tokenizer's own and not with a fixed list.
  const auto expected = f.tokenizer->applyChatTemplate(
      LMCommon::PlainValue::parse(R"([{"role":"user","content":[{"type":"text","text":"hello world"}]}])"),
      std::nullopt, std::nullopt);
  EXPECT_EQ(idsOf(input.text.tokens), std::vector<std::int32_t>(expected.begin(), expected.end()));
  try {
    processor->prepare(LMCommon::UserInput("hello", {whitePicture(40, 40), whitePicture(40, 40)}));
    // Records the failure without leaving the test. It is reached only if prepare returns.
    ADD_FAILURE() << "two pictures were accepted";
  } catch (const LMVision::VLMError& e) {
    EXPECT_STREQ(e.what(), "Only a single image is allowed for this operation.");
  }
}

TEST(FastVLMProcessor, LeavesOutAnEmptySystemMessage) {
  using LMCommon::Chat::Message;
  const LMVision::FastVLMMessageGenerator generator;
  // An empty system text would otherwise still make the template print its role, so the message
  // itself has to go.
  EXPECT_EQ(generator.generate(std::vector<Message>{Message::system(""), Message::user("hello")}).size(), 1u);
  const auto kept = generator.generate(std::vector<Message>{Message::system("be brief"), Message::user("hello")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["role"], "system");
}

TEST(FastVLMProcessor, RefusesShortChannelListsAndEmptyOrHugeCropSizes) {
  const Fixture f;
  // Each entry breaks one rule and is valid otherwise, so each check is tested alone. In the last
  // one, 65536 × 65536 is 2^32, which wraps to 0 in 32-bit arithmetic. The error must come while
  // the processor is created, before it sees a picture.
  for (const std::string bad :
       {R"({"image_mean": [0, 0], "image_std": [1, 1, 1], "crop_size": {"width": 8, "height": 8}})",
        R"({"image_mean": [0, 0, 0], "image_std": [1], "crop_size": {"width": 8, "height": 8}})",
        R"({"image_mean": [0, 0, 0], "image_std": [1, 1, 1], "crop_size": {"width": 0, "height": 8}})",
        R"({"image_mean": [0, 0, 0], "image_std": [1, 1, 1], "crop_size": {"width": 8, "height": -1}})",
        // Crops that would size a hostile allocation for every picture.
        R"({"image_mean": [0, 0, 0], "image_std": [1, 1, 1], "crop_size": {"width": 100000, "height": 8}})",
        R"({"image_mean": [0, 0, 0], "image_std": [1, 1, 1], "crop_size": {"width": 65536, "height": 65536}})"})
    EXPECT_ANY_THROW(f.processor(bad)) << bad;
}
