// The MuseGlimmer processor: the sizes the token budget and aspect rule
// give, a maximum pixel count narrowing the budget, a resize request never
// enlarging, the patch rows, the image blocks written for the placeholders
// of a chat template, both placeholder-count errors, the refused video and
// the refused configurations.
#include "../pixtral/PixtralFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerProcessor.hpp>

#include "LMText/TextTestSupport.hpp"

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <gtest/gtest.h>

#include <fstream>

using LMCommon::PlainValue;
using LMVision::MuseGlimmerProcessor;
using LMVision::MuseGlimmerProcessorConfiguration;

namespace MuseGlimmerProcessorTesting {

// Sizes are chosen in whole cells of 28 pixels, and the budget limits the number of cells. For
// 4000 × 3000 the result is 73 × 55 = 4015 cells, within 4096, whereas 74 × 56 would be 4144. In
// the last case 448 is 16 cells, and 16 × 16 uses the budget of 256 exactly.
TEST(MuseGlimmerProcessor, TargetSizesFollowTheBudgetAndTheAspect) {
  const struct {
    std::int64_t height, width, budget, newHeight, newWidth;
  } cases[] = {
      {1000, 1000, 4096, 980, 980},    // (35, 35) and (36, 36) tie; the earlier wins
      {4000, 3000, 4096, 2044, 1540},  // (74, 56) is over the budget
      {10, 10, 4096, 28, 28},          // floor 0 dropped
      {1000, 1000, 256, 448, 448},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " x " + std::to_string(c.width));
    // Height comes first, in the arguments and in the result; swapping them would only show in the
    // 4000 × 3000 case.
    const auto [h, w] = MuseGlimmerProcessor::targetSize(c.height, c.width, 28, c.budget);
    EXPECT_EQ(h, c.newHeight);
    EXPECT_EQ(w, c.newWidth);
  }
  const MuseGlimmerProcessor processor(MuseGlimmerProcessorConfiguration::decode(PlainValue::object()), nullptr);
  LMCommon::UserInputProcessing processing;
  // A cell covers 28 × 28 = 784 pixels, and 200704 / 784 = 256, so the pixel limit narrows the
  // budget. With no processing given, the configured 4096 stands.
  processing.maxPixels = 200704;
  EXPECT_EQ(processor.budget(&processing), 256);
  EXPECT_EQ(processor.budget(nullptr), 4096);
}

TEST(MuseGlimmerProcessor, PicturesBecomePatchRowsAndAResizeOnlyShrinks) {
  const MuseGlimmerProcessor processor(MuseGlimmerProcessorConfiguration::decode(PlainValue::object()), nullptr);
  // The picture is 100 wide and 60 high.
  const auto white = LMVision::VisionImage::fromRGBA8(VisionTesting::pixtralSolid(100, 60, 255));
  LMCommon::UserInputProcessing larger;
  larger.resize = LMCommon::MediaSize{1000, 1000};
  // Both passes must give the same grid: a requested 1000 × 1000 is larger than the picture and so
  // has no effect.
  for (const LMCommon::UserInputProcessing* processing : {static_cast<const LMCommon::UserInputProcessing*>(nullptr),
                                                          static_cast<const LMCommon::UserInputProcessing*>(&larger)}) {
    const auto [rows, grid] = processor.preprocess(white, processing);
    // 60 × 100 → (2, 3) merged tokens, nearest the aspect 0.6: a 4 × 6 patch grid.
    EXPECT_EQ(grid, LMCommon::THW(1, 4, 6));
    // One row per patch, 4 × 6 = 24, each with 1176 values.
    ASSERT_EQ(rows.shape(), (arrays::Shape{24, 2 * 3 * 14 * 14}));
    const auto values = arrays::contiguous(rows).toVector<float>();
    // White becomes 1 after normalisation. Looking at both ends of the buffer shows that the first
    // and last rows were filled.
    EXPECT_NEAR(values.front(), 1.0f, 1e-3);
    EXPECT_NEAR(values.back(), 1.0f, 1e-3);
  }
  LMCommon::UserInputProcessing smaller;
  smaller.resize = LMCommon::MediaSize{30, 30};
  // A request smaller than the picture is followed: 30 pixels hold one whole cell of 28, which is
  // 2 × 2 patches.
  EXPECT_EQ(processor.preprocess(white, &smaller).second, LMCommon::THW(1, 2, 2));
}

// A tokenizer on disk whose chat template writes one placeholder per picture. The folder is
// declared before the tokenizer, so it is created first and removed last.
struct TemplateFolder {
  LMTextTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  TemplateFolder() {
    const int patch = tinymodel::TinyTokenizer::size();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the tokenizer reads it. The three image tokens take consecutive ids starting at the
    // tiny tokenizer's size.
    std::ofstream(folder.path() / "tokenizer.json") << tinymodel::TinyTokenizer::tokenizerJSON(
        {{"<|patch|>", patch}, {"<|image_start|>", patch + 1}, {"<|image_end|>", patch + 2}});
    auto config = PlainValue::parse(tinymodel::TinyTokenizer::tokenizerConfigJSON());
    // An image part yields a bare patch token; the start and end tokens are left for the processor
    // to write.
    config["chat_template"] =
        "{% for m in messages %}{% for c in m.content %}{% if c.type == 'image' %}<|patch|>{% else %}{{ c.text }}"
        "{% endif %}{% endfor %}{% endfor %}";
    std::ofstream(folder.path() / "tokenizer_config.json") << config.dump();
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
  }
};

// Each picture is 56 wide and 28 high, two cells side by side.
LMCommon::UserInput withPictures(int count) {
  std::vector<LMCommon::UserInputImage> images;
  for (int i = 0; i < count; ++i)
    images.push_back(LMCommon::UserInputImage::pixels(VisionTesting::pixtralSolid(56, 28, 128)));
  return LMCommon::UserInput(std::string("hi"), images);
}

TEST(MuseGlimmerProcessor, PlaceholdersBecomeImageBlocks) {
  const TemplateFolder fixture;
  MuseGlimmerProcessor processor(MuseGlimmerProcessorConfiguration::decode(PlainValue::object()), fixture.tokenizer);
  const int patch = tinymodel::TinyTokenizer::size();
  const LMCommon::LMInput input = processor.prepare(withPictures(2));
  const auto ids = arrays::contiguous(input.text.tokens).toVector<std::int32_t>();
  // Each 28 × 56 picture is a 2 × 4 patch grid: two image tokens.
  ASSERT_GE(ids.size(), 8u);
  // One placeholder grows into start, two patch tokens and end, so two pictures fill the first
  // eight ids. The text follows, and its ids are not checked.
  EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.begin() + 8),
            (std::vector<std::int32_t>{patch + 1, patch, patch, patch + 2, patch + 1, patch, patch, patch + 2}));
  ASSERT_TRUE(input.image);
  // The rows of both pictures are stacked, 2 × 8 = 16, and the frames below tell them apart.
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{16, 1176}));
  EXPECT_EQ(*input.image->frames, (std::vector<LMCommon::THW>{LMCommon::THW(1, 2, 4), LMCommon::THW(1, 2, 4)}));
}

TEST(MuseGlimmerProcessor, MismatchedPlaceholdersVideosAndBadConfigurationsAreRefused) {
  const TemplateFolder fixture;
  MuseGlimmerProcessor processor(MuseGlimmerProcessorConfiguration::decode(PlainValue::object()), fixture.tokenizer);
  // The template writes one placeholder per picture; a prompt that types
  // another adds one too many.
  auto extra = withPictures(1);
  // The typed text is tokenized like the template's own output, so one picture now has two
  // placeholders.
  extra = LMCommon::UserInput(std::string("<|patch|>"), extra.images);
  // Returns the message of a VLMError, or "no error" if nothing was thrown. Another exception type
  // passes through and fails the test.
  auto failure = [&](const LMCommon::UserInput& input) {
    try {
      processor.prepare(input);
    } catch (const LMVision::VLMError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(failure(extra), "Processing error: More image placeholders in the prompt than images supplied");

  const TemplateFolder plain;
  auto config = PlainValue::parse(tinymodel::TinyTokenizer::tokenizerConfigJSON());
  // This template writes only the last content part, the text, and drops the picture. It
  // overwrites the fixture's configuration, so a new tokenizer has to be built afterwards to read
  // it.
  config["chat_template"] = "{% for m in messages %}{{ m.content[-1].text }}{% endfor %}";
  std::ofstream(plain.folder.path() / "tokenizer_config.json") << config.dump();
  MuseGlimmerProcessor silent(MuseGlimmerProcessorConfiguration::decode(PlainValue::object()),
                              std::make_shared<LMTextTesting::FolderTokenizer>(plain.folder.path()));
  try {
    silent.prepare(withPictures(1));
    ADD_FAILURE() << "no error";
  } catch (const LMVision::VLMError& error) {
    EXPECT_STREQ(error.what(), "Processing error: Prompt has 0 image placeholders but 1 images were supplied");
  }

  LMCommon::UserInput video(std::string("hi"), {}, {LMCommon::UserInputVideo::url("/nowhere.mp4")});
  // The message concerns the media type, not a file that can't be opened, so the refusal must come
  // before the path is used.
  EXPECT_EQ(failure(video), "Only a single media type (image or video) is allowed for this operation.");

  // A mean of two values and a deviation of one do not cover three channels, and a merge size of 0
  // cannot divide a grid.
  for (const char* bad : {R"({"image_processor": {"image_mean": [0.5, 0.5]}})",
                          R"({"image_processor": {"image_std": [0.5]}})", R"({"image_processor": {"merge_size": 0}})"})
    EXPECT_THROW(MuseGlimmerProcessor(MuseGlimmerProcessorConfiguration::decode(PlainValue::parse(bad)), nullptr),
                 LMCommon::ModelFactoryError)
        << bad;
}

}  // namespace MuseGlimmerProcessorTesting
