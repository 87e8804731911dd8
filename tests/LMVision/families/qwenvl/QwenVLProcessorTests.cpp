// The Qwen2-VL and Qwen2.5-VL input processors over the tokenizer and chat
// template of a tiny Qwen2-VL folder: their configurations, the sizing of
// pictures, real PNG and JPEG files and a generated clip, the expansion of
// the vision blocks, and the refusals (placeholder counts, the limit on
// vision patch rows).
#include "VisionTestSupport.hpp"
#include "ChatKit/ImageFixtures.hpp"
#include "support/MediaFiles.hpp"
#include "support/PictureFiles.hpp"

#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMVision;
using LMCommon::THW;
using LMCommon::UserInput;

namespace {

// Holds a one-layer Qwen2-VL folder on disk with its tokenizer and the ids of the vision markers.
// Both processor makers read the configuration from that folder when called, and tests add their
// media files to it. `folder` is declared first, so it is destroyed after the tokenizer that was
// made from its path.
struct QwenProcessorFixture {
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  std::int64_t imagePad = 0, videoPad = 0, visionStart = 0, visionEnd = 0;

  QwenProcessorFixture() {
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::qwen2VL;
    options.layers = 1;
    tinymodel::writeFolder(folder.path(), options);
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
    imagePad = tinymodel::qwenVLTokenId("<|image_pad|>");
    videoPad = tinymodel::qwenVLTokenId("<|video_pad|>");
    visionStart = tinymodel::qwenVLTokenId("<|vision_start|>");
    visionEnd = tinymodel::qwenVLTokenId("<|vision_end|>");
  }

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the path is returned. Reusing a name overwrites the earlier file.
  std::filesystem::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The processor the registry makes from the folder's own configuration.
  std::shared_ptr<LMCommon::UserInputProcessor> registryProcessor(const std::string& processorClass) const {
    std::ifstream in(folder.path() / "preprocessor_config.json");
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    return VisionTesting::run(VLMProcessorTypeRegistry::shared().createModel(bytes, processorClass, tokenizer));
  }

  // Builds the concrete class without the registry, for tests that call `imageTargetSize` and
  // `processImages` on it directly.
  Qwen2VLProcessor processor() const {
    std::ifstream in(folder.path() / "preprocessor_config.json");
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    return Qwen2VLProcessor(decodeVLMConfiguration<Qwen2VLProcessorConfiguration>(bytes), tokenizer);
  }
};

// Media hang on a chat message, so the chat template writes their vision blocks. A plain text
// prompt gets none, which a test below relies on.
UserInput qwenChatWith(std::vector<LMCommon::UserInputImage> images,
                       std::vector<LMCommon::UserInputVideo> videos = {}) {
  LMCommon::Chat::Message message;
  message.role = LMCommon::Chat::Message::Role::user;
  message.content = "what is in the picture?";
  message.images = std::move(images);
  message.videos = std::move(videos);
  return UserInput::fromChat({message});
}

// Converts to 64 bits so the ids compare directly with the fixture's, whatever integer type the
// processor chose. A {1, n} batch comes back as a flat list.
std::vector<std::int64_t> qwenTokenIds(const arrays::Array& tokens) {
  return arrays::contiguous(arrays::astype(tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
}

// The lengths of the runs of `pad` between the vision openers and closers,
// in prompt order.
std::vector<std::int64_t> qwenBlockRuns(const std::vector<std::int64_t>& ids, std::int64_t start, std::int64_t end,
                                        std::int64_t pad) {
  std::vector<std::int64_t> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != start) continue;
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == pad) ++j;
    // A run counts only if it is not empty and the closer follows it at once. Opener, pad, pad,
    // closer gives 2; a block holding the other kind of pad gives nothing, so pictures and clips
    // can be counted separately.
    if (j < ids.size() && ids[j] == end && j > i + 1) runs.push_back(static_cast<std::int64_t>(j - i - 1));
  }
  return runs;
}

// Turns the outcome into text that one comparison can check. Other exception types get a prefix,
// so the right words from the wrong type still fail, and a body that does not throw gives "no
// error".
template <class Body>
std::string qwenProcessorFailure(Body body) {
  try {
    body();
  } catch (const VLMError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

}  // namespace

TEST(QwenVLProcessor, ConfigurationsDecodeTheirBoundsAndRefuseWhatTheyCannotUse) {
  // `text` lands inside an object that is still open, so it must be empty or start with a comma.
  const auto qwen2 = [](const char* text) {
    return decodeVLMConfiguration<Qwen2VLProcessorConfiguration>(
        std::string(R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "merge_size": 2,
                        "patch_size": 14, "temporal_patch_size": 2)") +
        text + "}");
  };
  EXPECT_EQ(qwen2("").maxPixels(), 12845056);
  EXPECT_EQ(qwen2("").minPixels(), 3136);
  const auto sized = qwen2(R"(, "size": {"max_pixels": 1003520, "min_pixels": 3136})");
  EXPECT_EQ(sized.maxPixels(), 1003520);
  // The factor is patch size times merge size, 14 * 2 = 28; sides are rounded to multiples of it.
  EXPECT_EQ(sized.settings().factor(), 28);
  // A bound at the top level wins over the one inside `size`.
  EXPECT_EQ(qwen2(R"(, "max_pixels": 50000, "size": {"max_pixels": 1003520, "min_pixels": 6272})").maxPixels(), 50000);
  // A `size` given as edges instead of pixel bounds is a decoding error; the defaults do not step
  // in.
  EXPECT_THROW(qwen2(R"(, "size": {"shortest_edge": 56, "longest_edge": 1000})"), LMCommon::DecodingError);

  // Left without its closing brace so that each case below can add to it. The two cases differ
  // only in `image_processor_type`, which shows that the key is required.
  const std::string qwen25 = R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "min_pixels": 3136,
      "max_pixels": 12845056, "merge_size": 2, "patch_size": 14, "temporal_patch_size": 2)";
  EXPECT_EQ(decodeVLMConfiguration<Qwen25VLProcessorConfiguration>(qwen25 + R"(, "image_processor_type": "x"})")
                .settings()
                .maxPixels,
            12845056);
  EXPECT_THROW(decodeVLMConfiguration<Qwen25VLProcessorConfiguration>(qwen25 + "}"), LMCommon::DecodingError);

  // The registry checks what the normalisation and sizing read.
  const auto creator = VLMProcessorTypeRegistry::rows().at(0).second;
  EXPECT_THROW(creator(R"({"image_mean": [0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "merge_size": 2, "patch_size": 14,
                          "temporal_patch_size": 2})",
                       nullptr),
               LMCommon::ModelFactoryError);
  EXPECT_THROW(creator(R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0, 0.5], "merge_size": 2,
                          "patch_size": 14, "temporal_patch_size": 2})",
                       nullptr),
               LMCommon::ModelFactoryError);
}

TEST(QwenVLProcessor, PicturesAreSizedWithinTheTokenCapUnlessTheRequestSetsItsOwnBounds) {
  QwenProcessorFixture fixture;
  const auto processor = fixture.processor();
  // Geometry only: a one-pixel picture stretched to 1920 x 1080.
  const auto picture = VisionImage::fromWorkingPixels(1, 1, {0.5f, 0.5f, 0.5f, 1.0f}).scaled(1920, 1080);
  LMCommon::UserInputProcessing processing;
  // Pairs are height, then width. Scaling 1080 x 1920 down to 1,003,520 pixels gives about 751 x
  // 1336, and the multiples of 28 just below are 728 and 1316.
  EXPECT_EQ(processor.imageTargetSize(picture, processing), (std::pair<std::int64_t, std::int64_t>{728, 1316}));
  processing.maxPixels = 12845056;
  // With the higher bound only rounding is left: 1080 / 28 is 38.6 and 1920 / 28 is 68.6, so the
  // sides become 39 * 28 and 69 * 28.
  EXPECT_EQ(processor.imageTargetSize(picture, processing), (std::pair<std::int64_t, std::int64_t>{1092, 1932}));
  // Resets the request so that the bound set above does not carry over into the next case.
  processing = {};
  processing.minPixels = 2'000'000;
  processing.maxPixels = 3'000'000;
  const auto [h, w] = processor.imageTargetSize(picture, processing);
  EXPECT_GE(h * w, 2'000'000);
  EXPECT_LE(h * w, 3'000'000);

  // The request's box scales first: 1920 x 1080 into 480 x 480 is 480 x 270.
  processing = {};
  processing.resize = LMCommon::MediaSize{480, 480};
  const auto [matrix, grid] = processor.processImages(
      {VisionImage::fromWorkingPixels(1, 1, {0.5f, 0.5f, 0.5f, 1.0f}).scaled(1920, 1080)}, processing);
  // 270 rounds to 280 and 480 to 476, which is 20 x 34 patches of 14 pixels. That makes 680 rows,
  // each of 3 channels * 2 frames * 14 * 14 = 1176 values.
  EXPECT_EQ(grid, THW(1, 20, 34));
  EXPECT_EQ(matrix.shape(), (arrays::Shape{680, 1176}));

  EXPECT_EQ(qwenProcessorFailure([&] {
              processor.imageTargetSize(VisionImage::fromWorkingPixels(1, 1, {0, 0, 0, 1}).scaled(100, 20), {});
            }),
            "Failed to process the image: Height: 20 must be larger than factor: 28");
}

TEST(QwenVLProcessor, PicturesOfAChatAreCutAndTheirBlocksWidened) {
  QwenProcessorFixture fixture;
  const auto processor = fixture.registryProcessor("Qwen2VLProcessor");
  // The registry returns the base type, so the cast is what proves that the class name chose this
  // processor.
  ASSERT_NE(dynamic_cast<Qwen2VLProcessor*>(processor.get()), nullptr);

  // Without media the tokens stay one-dimensional and unmasked; with pictures, below, they become
  // a batch of one with a mask.
  const auto text = processor->prepare(qwenChatWith({}));
  EXPECT_EQ(text.text.tokens.ndim(), 1);
  EXPECT_FALSE(text.text.mask);
  EXPECT_FALSE(text.image);

  // A 56 x 56 PNG and an 84-wide, 56-high JPEG.
  const auto png = fixture.file("square.png", TestSupport::pngFile(56, 56, 0x3366ccff));
  const std::string jpegBytes = ChatKitTests::jpegFromRGB(84, 56, ChatKitTests::gradient(84, 56));
  const auto jpeg = fixture.file("wide.jpg", std::vector<std::uint8_t>(jpegBytes.begin(), jpegBytes.end()));
  const auto input =
      processor->prepare(qwenChatWith({LMCommon::UserInputImage::url(png), LMCommon::UserInputImage::url(jpeg)}));
  const auto ids = qwenTokenIds(input.text.tokens);
  EXPECT_EQ(input.text.tokens.shape(), (arrays::Shape{1, static_cast<std::int64_t>(ids.size())}));
  ASSERT_TRUE(input.text.mask);
  EXPECT_EQ(input.text.mask->dtype(), arrays::Dtype::Int8);
  EXPECT_EQ(input.text.mask->shape(), input.text.tokens.shape());
  ASSERT_TRUE(input.image);
  // Grids are in patches before merging: 56 / 14 = 4 and 84 / 14 = 6. They give 16 + 24 = 40 pixel
  // rows, while merging 2 x 2 leaves 4 and 6 placeholder tokens.
  EXPECT_EQ(*input.image->frames, (std::vector<THW>{THW(1, 4, 4), THW(1, 4, 6)}));
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{40, 1176}));
  EXPECT_EQ(qwenBlockRuns(ids, fixture.visionStart, fixture.visionEnd, fixture.imagePad),
            (std::vector<std::int64_t>{4, 6}));
  EXPECT_FALSE(input.video);

  // An inner row of the first picture (pixels 14 to 27 both ways): channel
  // first, values of a uniform picture normalised with the configuration's
  // mean and deviation.
  const auto first = arrays::contiguous(arrays::sliceAxis(input.image->pixels, 0, 3, 4)).toVector<float>();
  // Value 0 is red and value 1175 the last of blue, so the pair also catches swapped channels. The
  // tolerance is a little over one 8-bit step, which is about 0.015 after normalisation.
  EXPECT_NEAR(first[0], (0x33 / 255.0f - 0.48145466f) / 0.26862954f, 0.02f);
  EXPECT_NEAR(first[1175], (0xcc / 255.0f - 0.40821073f) / 0.27577711f, 0.02f);

  // A plain text prompt has no vision block for the picture.
  EXPECT_EQ(qwenProcessorFailure([&] {
              processor->prepare(
                  UserInput(UserInput::Prompt::text("describe"), {LMCommon::UserInputImage::url(png)}, {}, {}));
            }),
            "Processing error: Number of placeholder tokens does not match number of frames");
  // A picture below the factor is refused with the size rule.
  const auto tiny = fixture.file("tiny.png", TestSupport::pngFile(20, 100));
  // This picture is too narrow, where the sizing test above uses one that is too low, so both
  // sides of the rule are covered.
  EXPECT_EQ(qwenProcessorFailure([&] { processor->prepare(qwenChatWith({LMCommon::UserInputImage::url(tiny)})); }),
            "Failed to process the image: Width: 20 must be larger than factor: 28");
}

TEST(QwenVLProcessor, AClipIsSampledAtTwoFramesASecondAfterThePictures) {
  QwenProcessorFixture fixture;
  const auto processor = fixture.registryProcessor("Qwen2_5_VLProcessor");
  ASSERT_NE(dynamic_cast<Qwen25VLProcessor*>(processor.get()), nullptr);

  // 3.2 seconds at 10 frames a second: 6 sample times, the last at the end
  // of the track (which has no frame), so 5 frames in 3 temporal patches.
  const auto clip = fixture.folder.path() / "clip.avi";
  TestSupport::VideoTrack track;
  track.width = 56;
  track.height = 56;
  for (int k = 0; k < 32; ++k) track.colours.push_back(0x808080ff);
  TestSupport::writeMediaFile(clip, "avi", track);
  const auto png = fixture.file("square.png", TestSupport::pngFile(56, 56));

  const auto input =
      processor->prepare(qwenChatWith({LMCommon::UserInputImage::url(png)}, {LMCommon::UserInputVideo::url(clip)}));
  ASSERT_TRUE(input.image && input.video);
  // Five frames fill three temporal patches of two because the last frame is used twice. That
  // gives 3 * 4 * 4 = 48 rows and, after merging 2 x 2, the 12 placeholders expected below.
  EXPECT_EQ(*input.video->frames, (std::vector<THW>{THW(3, 4, 4)}));
  EXPECT_EQ(input.video->pixels.shape(), (arrays::Shape{48, 1176}));
  const auto ids = qwenTokenIds(input.text.tokens);
  // The picture keeps its own 4 tokens: each kind of block is widened from its own grids.
  EXPECT_EQ(qwenBlockRuns(ids, fixture.visionStart, fixture.visionEnd, fixture.imagePad),
            (std::vector<std::int64_t>{4}));
  EXPECT_EQ(qwenBlockRuns(ids, fixture.visionStart, fixture.visionEnd, fixture.videoPad),
            (std::vector<std::int64_t>{12}));
  // The template writes pictures before videos.
  const auto firstImage = std::find(ids.begin(), ids.end(), fixture.imagePad);
  const auto firstVideo = std::find(ids.begin(), ids.end(), fixture.videoPad);
  EXPECT_LT(firstImage, firstVideo);
}

TEST(QwenVLProcessor, AClipWhoseFramesWouldPassTheRowLimitIsRefusedBeforeItsFramesAreConverted) {
  QwenProcessorFixture fixture;
  auto processor = fixture.processor();
  // 30 frames half a second apart; scaled up to 2000 x 2000 each frame is
  // sized 1988 x 1988 (142 x 142 patches): 29 samples in 15 temporal patches
  // are 302,460 rows.
  std::vector<LMCommon::UserInputVideoFrame> frames;
  // Times are value over timescale, so k * 300 / 600 puts the frames half a second apart.
  for (int k = 0; k < 30; ++k)
    frames.push_back(LMCommon::UserInputVideoFrame::fromPixels({16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 128)},
                                                               {k * 300, 600, 0, 0}));
  UserInput input = qwenChatWith({}, {LMCommon::UserInputVideo::frames(frames)});
  // The enlargement is what takes the clip over the limit: 142 * 142 = 20,164 patches, times 15
  // temporal patches, is 302,460 rows. The source frames are only 16 x 16, which keeps the test
  // cheap.
  input.processing.resize = LMCommon::MediaSize{2000, 2000};
  EXPECT_EQ(qwenProcessorFailure([&] { processor.prepare(input); }),
            "Processing error: The pictures and videos need 302460 vision patch rows, more than the limit of 262144");
}

TEST(QwenVLProcessor, TinyFoldersOfEveryFamilyLoadAndReadAPictureInEveryWeightFormat) {
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  const auto png = TestSupport::pngFile(56, 56, 0x884422ff);
  for (const auto family : {tinymodel::Family::qwen2VL, tinymodel::Family::qwen25VL, tinymodel::Family::qwen3VL})
    for (const auto format :
         {tinymodel::WeightFormat::float32, tinymodel::WeightFormat::bfloat16, tinymodel::WeightFormat::affine4}) {
      // Names the family and format in a failure message, since the assertions below are shared by
      // all nine combinations.
      SCOPED_TRACE(tinymodel::familyName(family) + " " + tinymodel::formatName(format));
      // A new folder for each combination keeps one model's weights and configuration from mixing
      // with another's.
      VisionTesting::ScratchFolder folder;
      tinymodel::TinyModelOptions options;
      options.family = family;
      options.format = format;
      options.layers = 1;
      tinymodel::writeFolder(folder.path(), options);
      const auto picture = folder.path() / "picture.png";
      std::ofstream(picture, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

      auto context = VisionTesting::run(
          VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
      const auto input = context.processor->prepare(qwenChatWith({LMCommon::UserInputImage::url(picture)}));
      const auto ids = qwenTokenIds(input.text.tokens);
      // Each family must come to four tokens for this picture. With patches of 14 that is 4 x 4
      // patches merged 2 x 2.
      EXPECT_EQ(std::count(ids.begin(), ids.end(), tinymodel::qwenVLTokenId("<|image_pad|>")), 4);
      auto cache = context.model->newCache(nullptr);
      const auto result = context.model->prepare(input, cache, std::nullopt, LMCommon::PrefillParameters{});
      // `std::get` throws if `prepare` returned another alternative, so this also requires that it
      // ran the prompt through to logits.
      const auto& logits = std::get<LMCommon::LMOutput>(result.value).logits;
      // The middle dimension is the full prompt length: there are logits for each token, not just
      // for the last.
      EXPECT_EQ(logits.shape(), (arrays::Shape{1, static_cast<std::int64_t>(ids.size()), options.vocabularySize}));
      // Converted to 32-bit floats first, so one check serves each weight format. The assertion
      // inside is fatal: the first value that is not finite ends the test, and later combinations
      // do not run.
      for (float v : arrays::contiguous(arrays::astype(logits, arrays::Dtype::Float32)).toVector<float>())
        ASSERT_TRUE(std::isfinite(v));
    }
}
