// The Qwen3-VL processor and its configuration, over the tokenizer and chat
// template of a tiny Qwen folder: the pixel budgets and their resolution,
// the configuration derived from a tower and its encoding, each picture sized
// on its own, a clip's frames sized from the first, and the refusals.
#include "VisionTestSupport.hpp"
#include "support/PictureFiles.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/qwenvl/Qwen3VLProcessor.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using LMCommon::THW;
using LMCommon::UserInput;

namespace {

// A run of JSON members without braces, so that tests can put other members before or after it.
const std::string qwen3Geometry = R"("merge_size": 2, "patch_size": 16, "temporal_patch_size": 2,
                                     "image_processor_type": "Qwen2VLImageProcessorFast")";

// The extra text is spliced in straight after the last member, so a non-empty one must begin with
// a comma.
Qwen3VLProcessorConfiguration qwen3ProcessorConfig(const std::string& extra = "") {
  return decodeVLMConfiguration<Qwen3VLProcessorConfiguration>(
      R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], )" + qwen3Geometry + extra + "}");
}

// Owns a scratch model folder and the tokenizer read from it. Members are destroyed in reverse
// order, so the fixture lets go of its tokenizer before the folder.
struct Qwen3ProcessorFixture {
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  std::int64_t imagePad = 0, videoPad = 0;

  Qwen3ProcessorFixture() {
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::qwen2VL;
    options.layers = 1;
    // The folder has to be written before the tokenizer is built from its path. The pad ids come
    // from the same tiny model, which lets tests count placeholders in the produced tokens.
    tinymodel::writeFolder(folder.path(), options);
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
    imagePad = tinymodel::qwenVLTokenId("<|image_pad|>");
    videoPad = tinymodel::qwenVLTokenId("<|video_pad|>");
  }

  std::filesystem::path png(const std::string& name, int width, int height, std::uint32_t colour) const {
    const auto bytes = TestSupport::pngFile(width, height, colour);
    const auto path = folder.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

// The media hang on the chat message itself, which lets the chat template put a placeholder in the
// text for each one.
UserInput qwen3Chat(std::vector<LMCommon::UserInputImage> images, std::vector<LMCommon::UserInputVideo> videos = {}) {
  LMCommon::Chat::Message message;
  message.role = LMCommon::Chat::Message::Role::user;
  message.content = "what is in the picture?";
  message.images = std::move(images);
  message.videos = std::move(videos);
  return UserInput::fromChat({message});
}

// Counts over the flattened tokens, so the batch axis doesn't matter.
std::int64_t qwen3Count(const arrays::Array& tokens, std::int64_t id) {
  const auto ids = arrays::contiguous(arrays::astype(tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  return std::count(ids.begin(), ids.end(), id);
}

// Turns the outcome of a call into text a test can compare. A VLMError gives its own description;
// another exception gets the prefix "other: ", so an error of the wrong type can't pass for the
// expected one.
template <class Body>
std::string qwen3Failure(Body body) {
  try {
    body();
  } catch (const VLMError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

// Geometry only: a one-pixel picture stretched to width x height.
VisionImage qwen3Stretched(double width, double height) {
  return VisionImage::fromWorkingPixels(1, 1, {0.5f, 0.5f, 0.5f, 1.0f}).scaled(width, height);
}

}  // namespace

TEST(Qwen3VLProcessorConfiguration, PixelBudgetsResolveInOrder) {
  // The extra text is appended to the base configuration; the two numbers are the budgets that
  // must come out.
  struct Case {
    const char* extra;
    std::int64_t minimum, maximum;
  };
  // A top-level max_pixels or min_pixels wins, then the same name inside size, then the edge
  // names, then the default. In the last case 100, 200 and 300 compete for the minimum and the
  // top-level 100 is taken, while the maximum, given nowhere, falls back to 12845056.
  const Case cases[] = {
      {"", 3136, 12845056},
      {R"(, "size": {"shortest_edge": 3136, "longest_edge": 12845056})", 3136, 12845056},
      {R"(, "max_pixels": 65536, "size": {"shortest_edge": 3136, "longest_edge": 12845056})", 3136, 65536},
      {R"(, "size": {"max_pixels": 65536, "longest_edge": 16777216})", 3136, 65536},
      {R"(, "size": {})", 3136, 12845056},
      {R"(, "min_pixels": 100, "size": {"min_pixels": 200, "shortest_edge": 300})", 100, 12845056},
  };
  for (const Case& c : cases) {
    const auto config = qwen3ProcessorConfig(c.extra);
    EXPECT_EQ(config.minPixels(), c.minimum) << c.extra;
    EXPECT_EQ(config.maxPixels(), c.maximum) << c.extra;
    // Encoding and decoding again must keep the resolved maximum, whichever key it came from.
    EXPECT_EQ(decodeVLMConfiguration<Qwen3VLProcessorConfiguration>(config.encode().dump()).size().maxPixels, c.maximum)
        << c.extra;
  }
  // Only merge_size is left of the geometry, so decoding must fail instead of inventing a patch
  // size.
  EXPECT_THROW(decodeVLMConfiguration<Qwen3VLProcessorConfiguration>(
                   R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "merge_size": 2})"),
               LMCommon::DecodingError);
}

TEST(Qwen3VLProcessorConfiguration, TheTowerDerivedConfigurationSurvivesItsEncoding) {
  // Only the three geometry fields are set; the budgets and the statistics checked below are
  // supplied by the derived configuration itself.
  Qwen3VLConfiguration::VisionConfiguration vision;
  vision.patchSize = 16;
  vision.spatialMergeSize = 2;
  vision.temporalPatchSize = 2;
  const Qwen3VLProcessorConfiguration derived(vision);
  const auto encoded = derived.encode();
  // The budgets are written as top-level min_pixels and max_pixels, which rank first on decoding,
  // so no size object is needed.
  EXPECT_FALSE(encoded.contains("size"));
  EXPECT_EQ(encoded["merge_size"], 2);
  EXPECT_EQ(encoded["patch_size"], 16);
  EXPECT_EQ(encoded["temporal_patch_size"], 2);
  // These budgets, 65536 and 16777216, differ from the 3136 and 12845056 that a decoded
  // configuration falls back to, so they must be written out to survive.
  EXPECT_EQ(encoded["min_pixels"], 65536);
  EXPECT_EQ(encoded["max_pixels"], 16777216);
  EXPECT_EQ(encoded["image_processor_type"], "Qwen2VLImageProcessorFast");
  const auto decoded = decodeVLMConfiguration<Qwen3VLProcessorConfiguration>(encoded.dump());
  EXPECT_EQ(decoded.minPixels(), 65536);
  EXPECT_EQ(decoded.maxPixels(), 16777216);
  EXPECT_EQ(decoded.imageMean, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(decoded.encode(), encoded);
}

TEST(Qwen3VLProcessor, EachPictureIsSizedOnItsOwnWithinTheCap) {
  Qwen3ProcessorFixture fixture;
  const Qwen3VLProcessor processor(qwen3ProcessorConfig(), fixture.tokenizer);
  using Size = std::pair<std::int64_t, std::int64_t>;  // height, width
  struct Case {
    double width, height;
    Size expected;
  };
  // Sides are multiples of 32, patch 16 x merge 2. 1000 / 32 = 31.25 rounds to 31, giving 992.
  // 4000 x 3000 is 12000000 pixels, below the configured maximum, yet it shrinks to 960 x 1312, so
  // a tighter cap holds when the request names none. 40 x 40 would round to 32 x 32, under the
  // minimum of 3136, and grows to 64 x 64.
  const Case cases[] = {
      {1000, 1000, {992, 992}}, {4000, 3000, {960, 1312}}, {1920, 1080, {832, 1504}}, {40, 40, {64, 64}}};
  for (const Case& c : cases)
    EXPECT_EQ(processor.imageTargetSize(qwen3Stretched(c.width, c.height), {}), c.expected) << c.width;
  // A maximum in the request replaces the tighter cap. 1920 is already 60 x 32, and 1080 / 32 =
  // 33.75 rounds to 34, giving 1088.
  LMCommon::UserInputProcessing lifted;
  lifted.maxPixels = 12845056;
  EXPECT_EQ(processor.imageTargetSize(qwen3Stretched(1920, 1080), lifted), (Size{1088, 1920}));
  // A side shorter than the factor of 32 is refused rather than scaled up, although 40 x 40 above
  // is enlarged.
  EXPECT_EQ(qwen3Failure([&] { processor.imageTargetSize(qwen3Stretched(40, 20), {}); }),
            "Failed to process the image: Height: 20 must be larger than factor: 32");
  // The request's box scales first: 1024 x 768 into 512 x 512 is 512 x 384.
  LMCommon::UserInputProcessing boxed;
  boxed.resize = LMCommon::MediaSize{512, 512};
  const auto [matrix, grid] = processor.processImages({qwen3Stretched(1024, 768)}, boxed);
  // 384 / 16 = 24 rows and 512 / 16 = 32 columns of patches. Each row of the matrix has 3 channels
  // x 2 frames x 16 x 16 = 1536 values.
  EXPECT_EQ(grid, THW(1, 24, 32));
  EXPECT_EQ(matrix.dim(1), 1536);
}

TEST(Qwen3VLProcessor, ChatsWithPicturesAndClips) {
  Qwen3ProcessorFixture fixture;
  // This processor comes from the registry by name, so the test covers the creator as well as the
  // class.
  const auto processor = VisionTesting::run(VLMProcessorTypeRegistry::shared().createModel(
      R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], )" + qwen3Geometry + "}", "Qwen3VLProcessor",
      fixture.tokenizer));
  ASSERT_NE(dynamic_cast<Qwen3VLProcessor*>(processor.get()), nullptr);

  // Without media the result has neither image nor mask, but the tokens keep their batch axis of
  // one.
  const auto text = processor->prepare(qwen3Chat({}));
  EXPECT_EQ(text.text.tokens.ndim(), 2);
  EXPECT_EQ(text.text.tokens.dim(0), 1);
  EXPECT_FALSE(text.text.mask);
  EXPECT_FALSE(text.image);

  // A white 1000 x 1000 picture and a black 64 x 64 one, each sized alone.
  const auto big = fixture.png("big.png", 1000, 1000, 0xffffffff);
  const auto small = fixture.png("small.png", 64, 64, 0x000000ff);
  const auto input =
      processor->prepare(qwen3Chat({LMCommon::UserInputImage::url(big), LMCommon::UserInputImage::url(small)}));
  ASSERT_TRUE(input.image && input.text.mask);
  // 992 / 16 = 62 and 64 / 16 = 4 patches a side, so 3844 and 16 rows. Merging by four leaves 961
  // and 4 placeholders.
  EXPECT_EQ(*input.image->frames, (std::vector<THW>{THW(1, 62, 62), THW(1, 4, 4)}));
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{3844 + 16, 1536}));
  EXPECT_EQ(qwen3Count(input.text.tokens, fixture.imagePad), 961 + 4);
  // Mean and deviation 0.5: white is 1, black is -1.
  const auto white = arrays::contiguous(arrays::sliceAxis(input.image->pixels, 0, 0, 1)).toVector<float>();
  // Row 3844 is the first of the second picture, because rows follow the order of the images.
  const auto black = arrays::contiguous(arrays::sliceAxis(input.image->pixels, 0, 3844, 3845)).toVector<float>();
  EXPECT_NEAR(white[0], 1.0f, 0.02f);
  EXPECT_NEAR(black[0], -1.0f, 0.02f);

  // Eight 640 x 480 frames over four seconds, at the default two a second.
  std::vector<LMCommon::UserInputVideoFrame> frames;
  // Frame k is stamped k * 400 / 700 seconds, so the last one, k = 7, falls at exactly 4 seconds.
  for (int k = 0; k < 8; ++k)
    frames.push_back(LMCommon::UserInputVideoFrame::fromPixels(
        {640, 480, std::vector<std::uint8_t>(640 * 480 * 4, 128)}, {k * 400, 700, 0, 0}));
  const auto clip = processor->prepare(qwen3Chat({}, {LMCommon::UserInputVideo::frames(frames)}));
  ASSERT_TRUE(clip.video);
  // Two frames form one temporal patch, so eight frames give 4, each 480 / 16 = 30 by 640 / 16 =
  // 40. Merged by four, 4 x 30 x 40 = 4800 patches need 1200 placeholders.
  EXPECT_EQ(*clip.video->frames, (std::vector<THW>{THW(4, 30, 40)}));
  EXPECT_EQ(qwen3Count(clip.text.tokens, fixture.videoPad), 1200);

  // Frames follow the picture budget: a request's maximum lifts the cap for
  // them too, and without one a large frame is held to it.
  std::vector<LMCommon::UserInputVideoFrame> large;
  // The frames can be tiny because the resize below enlarges them to 1920 x 1920 before the budget
  // applies.
  for (int k = 0; k < 2; ++k)
    large.push_back(LMCommon::UserInputVideoFrame::fromPixels({16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 128)},
                                                              {k * 300, 600, 0, 0}));
  UserInput scaled = qwen3Chat({}, {LMCommon::UserInputVideo::frames(large)});
  scaled.processing.resize = LMCommon::MediaSize{1920, 1920};
  // Uncapped, 1920 / 16 would give 120 patches a side. The result of 70, or 1120 pixels, shows the
  // cap at work, and the two frames share one temporal patch.
  EXPECT_EQ(*processor->prepare(scaled).video->frames, (std::vector<THW>{THW(1, 70, 70)}));

  EXPECT_EQ(qwen3Failure([&] { processor->prepare(qwen3Chat({}, {LMCommon::UserInputVideo::frames({})})); }),
            "Processing error: The video has no frames.");
  // A plain text prompt has no placeholder for the attached picture, so the counts disagree and
  // the call must fail.
  EXPECT_EQ(qwen3Failure([&] {
              processor->prepare(
                  UserInput(UserInput::Prompt::text("describe"), {LMCommon::UserInputImage::url(small)}, {}, {}));
            }),
            "Processing error: Number of placeholder tokens does not match number of frames");
}

TEST(Qwen3VLProcessor, ConfigurationsItCannotApplyAreRefusedAtCreation) {
  // Picks the creator out of the rows once, by a lambda called on the spot. A missing row throws,
  // since there would be nothing to test.
  const auto creator = [] {
    for (auto& [name, create] : VLMProcessorTypeRegistry::rows())
      if (name == "Qwen3VLProcessor") return create;
    throw std::logic_error("no Qwen3VLProcessor row");
  }();
  // Two means, two deviations, and a deviation of zero, by which normalising would divide. The
  // tokenizer is null, so the refusal has to come from the configuration alone.
  for (const char* statistics : {R"("image_mean": [0.5, 0.5], "image_std": [0.5, 0.5, 0.5])",
                                 R"("image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5])",
                                 R"("image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0, 0.5])"})
    EXPECT_THROW(creator(std::string("{") + statistics + ", " + qwen3Geometry + "}", nullptr),
                 LMCommon::ModelFactoryError)
        << statistics;
}
