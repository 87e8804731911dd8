// The GLM-OCR processor over a tiny tokenizer whose template writes the
// picture block for every image part, made by the registry as the helper
// makes it: picture sizing, two pictures, the placeholder mismatch text,
// and prompts without pictures (with and without videos).
#include "VisionTestSupport.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/glmocr/GlmOcrProcessor.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using LMCommon::THW;
using LMCommon::UserInput;

namespace {

// The three marker ids start at the tokenizer's own size, so they take the first ids past its
// vocabulary, and they must match the entries the fixture adds to tokenizer.json.
const std::int64_t glmBeginImage = tinymodel::TinyTokenizer::size();
const std::int64_t glmImageToken = glmBeginImage + 1;
const std::int64_t glmEndImage = glmBeginImage + 2;

// Holds a folder with a tokenizer that knows the picture markers. The folder is declared before
// the tokenizer, so it exists before the tokenizer is read from it and outlives it on destruction.
struct GlmOcrProcessorFixture {
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;

  GlmOcrProcessorFixture() {
    // An image part becomes one block of three markers, and a text part is copied as it stands.
    // That copying lets a test put a block of its own into the prompt. A video part matches
    // neither branch and writes nothing.
    const std::string chatTemplate =
        "{%- for message in messages %}"
        "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
        "{%- for part in message['content'] %}"
        "{%- if part['type'] == 'image' %}{{- '<|begin_of_image|><|image|><|end_of_image|>' }}"
        "{%- elif part['type'] == 'text' %}{{- part['text'] }}{%- endif %}"
        "{%- endfor %}{{- '<|eot_id|>' }}{%- endfor %}";
    LMCommon::PlainValue config = LMCommon::PlainValue::parse(tinymodel::TinyTokenizer::tokenizerConfigJSON());
    config["chat_template"] = chatTemplate;
    write("tokenizer.json", tinymodel::TinyTokenizer::tokenizerJSON({{"<|begin_of_image|>", glmBeginImage},
                                                                     {"<|image|>", glmImageToken},
                                                                     {"<|end_of_image|>", glmEndImage}}));
    write("tokenizer_config.json", config.dump());
    // Both files must be on disk by now, because the tokenizer is read from the folder.
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
  }

  void write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(folder.path() / name, std::ios::binary) << text;
  }

  // The registry's processor for "Glm46VProcessor" (P = 14, m = 2).
  std::shared_ptr<LMCommon::UserInputProcessor> processor() const {
    // The two "edge" values act as bounds on the picture's area, not on a side: 12544 is 112 × 112
    // pixels.
    const std::string bytes = R"({"image_mean": [0.48145466, 0.4578275, 0.40821073],
      "image_std": [0.26862954, 0.26130258, 0.27577711], "merge_size": 2, "patch_size": 14,
      "temporal_patch_size": 2, "size": {"shortest_edge": 12544, "longest_edge": 9633792}})";
    return VisionTesting::run(VLMProcessorTypeRegistry::shared().createModel(bytes, "Glm46VProcessor", tokenizer));
  }
};

LMCommon::UserInputImage glmPicture(std::int64_t width, std::int64_t height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  // Every fourth byte is an opaque alpha. The others follow a fixed pattern: bytes 0 to 4 are 0,
  // 7, 14, 255, 28. Equal sizes therefore give equal pictures.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7) % 251);
  return LMCommon::UserInputImage::pixels({width, height, std::move(rgba)});
}

UserInput glmChat(const std::string& text, std::vector<LMCommon::UserInputImage> images,
                  std::vector<LMCommon::UserInputVideo> videos = {}) {
  // The media are passed twice, inside the chat message and in the input's own lists, so neither
  // vector may be moved from on first use.
  return UserInput(UserInput::Prompt::chat({LMCommon::Chat::Message::user(text, images, videos)}), images, videos, {});
}

std::vector<std::int64_t> glmTokensOf(const LMCommon::LMInput& input) {
  // Flattening lets one helper read both the two-dimensional tokens of a picture prompt and
  // one-dimensional ones. The cast matches the 64-bit marker ids.
  return arrays::contiguous(arrays::astype(arrays::reshape(input.text.tokens, {-1}), arrays::Dtype::Int64))
      .toVector<std::int64_t>();
}

// Lengths of the runs of image tokens between begin and end markers.
std::vector<std::int64_t> glmImageRuns(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != glmBeginImage) continue;
    // For begin, image, image, end at positions 0 to 3, j stops at 3 and the run is 3 - 0 - 1 = 2.
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == glmImageToken) ++j;
    // The checked access throws when a block runs off the end of the ids, which fails the test
    // instead of reading past the vector.
    EXPECT_EQ(ids.at(j), glmEndImage);
    runs.push_back(static_cast<std::int64_t>(j - i - 1));
  }
  return runs;
}

}  // namespace

// Follows one large picture and then two small ones through the processor, checking that grid,
// pixel rows and placeholder count agree with one another.
TEST(GlmOcrProcessor, PicturesAreSizedByPatchTimesMergeAndTheirBlocksWidened) {
  const GlmOcrProcessorFixture fixture;
  const auto processor = fixture.processor();
  const LMCommon::LMInput one = processor->prepare(glmChat("Read", {glmPicture(1000, 700)}));
  // An assertion that stops the test, since the next line dereferences both optionals.
  ASSERT_TRUE(one.image && one.image->frames);
  const THW grid = one.image->frames->at(0);
  // 700 × 1000 rounds to 700 × 1008: both sides multiples of 28.
  EXPECT_EQ(grid.t, 1);
  EXPECT_EQ(grid.h, 700 / 14);
  // 1000 / 28 is about 35.7, which becomes 36 units of 28, so the width is 1008 pixels or 72
  // patches.
  EXPECT_EQ(grid.w, 1008 / 14);
  // One row per patch, 50 × 72 = 3600 of them. A row holds 3 channels × 2 temporal copies × 14 ×
  // 14 pixels = 1176 values.
  EXPECT_EQ(one.image->pixels.shape(), (arrays::Shape{grid.h * grid.w, 3 * 2 * 14 * 14}));
  // A placeholder stands for a merged square of 2 × 2 patches, 28 × 28 = 784 pixels, so the count
  // is 3600 / 4 = 900.
  EXPECT_EQ(glmImageRuns(glmTokensOf(one)), (std::vector<std::int64_t>{700 * 1008 / 784}));
  EXPECT_EQ(one.text.tokens.ndim(), 2);
  ASSERT_TRUE(one.text.mask);

  // Two pictures below the 12,544-pixel minimum, each scaled up on its own:
  // each block takes its own picture's count, pixels in order.
  const LMCommon::LMInput two = processor->prepare(glmChat("Read", {glmPicture(56, 56), glmPicture(112, 56)}));
  // 56 × 56 doubles to 112 × 112, or 8 × 8 patches. The picture 112 wide and 56 high grows by
  // about 1.41 to 158 × 79, which becomes 168 × 84, or 12 patches across and 6 down.
  EXPECT_EQ(*two.image->frames, (std::vector<THW>{{1, 8, 8}, {1, 6, 12}}));
  EXPECT_EQ(two.image->pixels.dim(0), 64 + 72);
  // A quarter of the patches in both cases: 64 / 4 = 16 and 72 / 4 = 18.
  EXPECT_EQ(glmImageRuns(glmTokensOf(two)), (std::vector<std::int64_t>{16, 18}));
}

TEST(GlmOcrProcessor, APlaceholderCountThatDiffersFromThePicturesIsRefusedWithBothCounts) {
  const GlmOcrProcessorFixture fixture;
  const auto processor = fixture.processor();
  // A try block instead of EXPECT_THROW, because the error's kind and exact text are checked as
  // well.
  try {
    // The text holds one more block than the pictures.
    (void)processor->prepare(glmChat("<|begin_of_image|><|image|><|end_of_image|>", {glmPicture(56, 56)}));
    ADD_FAILURE() << "accepted";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Kind::processing);
    // The template writes one block for the picture and the text brings another, giving 2 against
    // 1. The count is of the single markers, before any block is widened.
    EXPECT_EQ(e.text(), "Number of placeholder tokens (2) does not match number of frames (1)");
  }
}

TEST(GlmOcrProcessor, PromptsWithoutPicturesKeepTheirTokens) {
  const GlmOcrProcessorFixture fixture;
  const auto processor = fixture.processor();
  const LMCommon::LMInput plain = processor->prepare(glmChat("Hello", {}));
  // Without media the tokens stay one-dimensional and carry no mask. The video case below gets a
  // batch axis and a mask although it yields no pixels.
  EXPECT_EQ(plain.text.tokens.ndim(), 1);
  EXPECT_FALSE(plain.text.mask);
  EXPECT_FALSE(plain.image);
  // The path names no real clip, yet preparing must succeed and leave both image and video empty.
  const LMCommon::LMInput clip =
      processor->prepare(glmChat("Hello", {}, {LMCommon::UserInputVideo::url("/nonexistent/clip.mp4")}));
  // The same length as the plain prompt shows that the clip added no tokens.
  EXPECT_EQ(clip.text.tokens.shape(), (arrays::Shape{1, plain.text.tokens.dim(0)}));
  ASSERT_TRUE(clip.text.mask);
  EXPECT_EQ(clip.text.mask->dtype(), arrays::Dtype::Int8);
  EXPECT_FALSE(clip.image);
  EXPECT_FALSE(clip.video);
}

TEST(GlmOcrProcessor, AResizeRequestScalesThePictureFirstButItsPixelLimitsAreNotUsed) {
  const GlmOcrProcessorFixture fixture;
  const auto processor = fixture.processor();
  UserInput asked = glmChat("Read", {glmPicture(1024, 768)});
  // The requested square is a frame to fit into: 1024 × 768 keeps its 4:3 shape and becomes 512 ×
  // 384, the size of the direct picture below.
  asked.processing.resize = LMCommon::MediaSize{512, 512};
  asked.processing.maxPixels = 784;  // one feature; the configuration's bounds hold instead
  const LMCommon::LMInput scaled = processor->prepare(asked);
  const LMCommon::LMInput direct = processor->prepare(glmChat("Read", {glmPicture(512, 384)}));
  // Equal grids show that the request acts before the usual rounding to multiples of 28.
  EXPECT_EQ(*scaled.image->frames, *direct.image->frames);
  // 384 / 28 is about 13.7 and goes to 14 × 28 = 392, while 512 / 28 is about 18.3 and goes to 18
  // × 28 = 504. A limit of 784 pixels could not leave a grid this large.
  EXPECT_EQ(scaled.image->frames->at(0).h * 14, 392);
  EXPECT_EQ(scaled.image->frames->at(0).w * 14, 504);
}
