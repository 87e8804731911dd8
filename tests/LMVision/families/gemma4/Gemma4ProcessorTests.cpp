// The Gemma 4 input processor over the tokenizer and chat template of a tiny
// Gemma 4 vision folder: its configuration with the nested picture
// settings, picture sizes from the soft-token budget, real PNG files padded
// into one batch, the placeholder runs and their refusal, generated clips
// sampled at one frame a second; and the message maps.
#include "VisionTestSupport.hpp"
#include "support/MediaFiles.hpp"
#include "support/PictureFiles.hpp"

#include <LMVision/families/gemma4/Gemma4MessageGenerator.hpp>
#include <LMVision/families/gemma4/Gemma4Model.hpp>
#include <LMVision/families/gemma4/Gemma4Processor.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using LMCommon::THW;
using LMCommon::UserInput;

namespace {

struct Gemma4ProcessorFixture {
  // Declared first so that it exists when the constructor writes into it, and is destroyed last,
  // after the tokenizer and processor made from its files.
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  std::shared_ptr<LMCommon::UserInputProcessor> processor;
  // The begin and end tokens enclose video runs as well as picture runs; only the token between
  // them differs.
  std::int64_t image = tinymodel::gemma4VisionTokenId("<|image|>"), video = tinymodel::gemma4VisionTokenId("<|video|>"),
               begin = tinymodel::gemma4VisionTokenId("<|image>"), end = tinymodel::gemma4VisionTokenId("<image|>");

  // The order matters: the folder has to be written before the tokenizer and processor_config.json
  // can be read from it. No model is loaded, since the processor needs only these files.
  Gemma4ProcessorFixture() {
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::gemma4;
    options.layers = 4;
    tinymodel::writeGemma4VisionFolder(folder.path(), options);
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
    std::ifstream in(folder.path() / "processor_config.json");
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    processor = VisionTesting::run(VLMProcessorTypeRegistry::shared().createModel(bytes, "Gemma4Processor", tokenizer));
  }

  std::filesystem::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const auto path = folder.path() / name;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is returned. Binary mode keeps the picture's bytes from being changed as
    // line ends.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Grey frames of 32 × 24 at ten a second, so 12 frames last 1.2 seconds. The colour is the same
  // throughout, as the tests look at how many frames are taken and not at their content.
  std::filesystem::path clip(const std::string& name, int frames) const {
    const auto path = folder.path() / name;
    TestSupport::VideoTrack track;
    track.width = 32;
    track.height = 24;
    for (int k = 0; k < frames; ++k) track.colours.push_back(0x808080ff);
    TestSupport::writeMediaFile(path, "avi", track);
    return path;
  }
};

std::vector<std::int64_t> gemma4TokenIds(const arrays::Array& tokens) {
  return arrays::contiguous(arrays::astype(arrays::reshape(tokens, {-1}), arrays::Dtype::Int64))
      .toVector<std::int64_t>();
}

// The lengths of the runs of `token` between begin and end, in order.
std::vector<std::int64_t> gemma4Runs(const std::vector<std::int64_t>& ids, std::int64_t begin, std::int64_t end,
                                     std::int64_t token) {
  std::vector<std::int64_t> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != begin) continue;
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == token) ++j;
    // A run counts only when it starts right after `begin`, ends right before `end` and is not
    // empty. For begin, t, t, end at indices 0 to 3, j stops at 3 and the length is 3 − 0 − 1 = 2.
    // A bare token without its brackets is not reported.
    if (j < ids.size() && ids[j] == end && j > i + 1) runs.push_back(static_cast<std::int64_t>(j - i - 1));
  }
  return runs;
}

UserInput gemma4Chat(std::vector<LMCommon::UserInputImage> images, std::vector<LMCommon::UserInputVideo> videos = {}) {
  return UserInput::fromChat({LMCommon::Chat::Message::user("what is in it?", std::move(images), std::move(videos))});
}

// Going through text gives both sides of a comparison the same type, whose objects compare equal
// whatever the order of their keys.
nlohmann::json gemma4Plain(const LMCommon::PlainValue& value) { return nlohmann::json::parse(value.dump()); }

}  // namespace

TEST(Gemma4Processor, ConfigurationFallsBackToTheNestedPictureSettingsAndSizesFromTheBudget) {
  const auto decoded = Gemma4ProcessorConfiguration::decode(LMCommon::JSON5Reader::parse(
      R"({"processor_class": "Gemma4Processor", "max_soft_tokens": 100,
          "image_processor": {"max_soft_tokens": 7, "patch_size": 14, "do_normalize": true}})"));
  // The top level wins where both give a value: 100, not the nested 7. The patch size and the
  // normalising flag appear only in the nested settings and are taken from there; what neither
  // names keeps its default.
  EXPECT_EQ(decoded.maxSoftTokens, 100);
  EXPECT_EQ(decoded.patchSize, 14);
  EXPECT_TRUE(decoded.doNormalize);
  EXPECT_EQ(decoded.poolingKernelSize, 3);
  EXPECT_EQ(decoded.eoiTokenId, 258882);
  EXPECT_EQ(decoded.videoTokenId, 258884);
  EXPECT_EQ(decoded.videoMaxFrames, 32);
  // The first lacks the processor class, which has no fallback; the second gives two deviations
  // for three colour channels.
  for (const char* bad : {R"({"image_processor": {}})",
                          R"({"processor_class": "Gemma4Processor", "image_processor": {"image_std": [1, 1]}})"})
    EXPECT_THROW(Gemma4ProcessorConfiguration::decode(LMCommon::JSON5Reader::parse(bad)), LMCommon::DecodingError)
        << bad;

  // The defaults: cells of 48 pixels, 280 of them at most.
  Gemma4ProcessorConfiguration defaults;
  defaults.processorClass = "Gemma4Processor";
  // A null tokenizer will do here, since only the size arithmetic is called.
  const Gemma4Processor processor(defaults, nullptr);
  struct Case {
    std::int64_t width, height, targetWidth, targetHeight, tokens;
  };
  // The budget is 280 · 48 · 48 = 645120 pixels. 1000 × 750 is scaled by √(645120 / 750000) ≈
  // 0.927 to about 927 × 696, then cut down to whole cells: 19 × 14, or 912 × 672, for 266 tokens.
  // Small pictures are enlarged the same way. For 4000 × 10 the height falls below one cell and is
  // raised to 48, and the width is capped at 280 cells.
  const Case cases[] = {{1000, 750, 912, 672, 266},
                        {768, 768, 768, 768, 256},
                        {300, 300, 768, 768, 256},
                        {4000, 10, 13440, 48, 280},
                        {10, 4000, 48, 13440, 280}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto [w, h] = processor.targetSize(c.width, c.height);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.targetWidth, c.targetHeight));
    EXPECT_EQ(processor.softTokens(w, h), c.tokens);
  }
}

TEST(Gemma4Processor, PictureFilesArePaddedIntoOneBatchAndEachPlaceholderWidened) {
  Gemma4ProcessorFixture fixture;
  // One picture already at its target size (96 × 96: four cells), kept as
  // rendered: values from 0 to 1.
  const auto square = fixture.file("square.png", TestSupport::pngFile(96, 96, 0x3366ccff));
  const auto one = fixture.processor->prepare(gemma4Chat({LMCommon::UserInputImage::url(square)}));
  ASSERT_TRUE(one.image);
  EXPECT_EQ(one.image->pixels.shape(), (arrays::Shape{1, 3, 96, 96}));
  EXPECT_EQ(*one.image->frames, (std::vector<THW>{THW(1, 96, 96)}));
  const auto values = arrays::contiguous(one.image->pixels).toVector<float>();
  // The values lie channel by channel, so the first is red at the top left and the last is blue at
  // the bottom right: 0x33 / 255 = 0.2 and 0xcc / 255 = 0.8. Normalised values would not land
  // there.
  EXPECT_NEAR(values.front(), 0x33 / 255.0, 2e-3);
  EXPECT_NEAR(values.back(), 0xcc / 255.0, 2e-3);
  EXPECT_EQ(gemma4Runs(gemma4TokenIds(one.text.tokens), fixture.begin, fixture.end, fixture.image),
            (std::vector<std::int64_t>{4}));
  EXPECT_EQ(one.text.mask->shape(), one.text.tokens.shape());

  // A wide and a tall picture: padded at the bottom and right to 96 × 96,
  // two soft tokens each from their own sizes.
  const auto wide = fixture.file("wide.png", TestSupport::pngFile(96, 48, 0xffffffff));
  const auto tall = fixture.file("tall.png", TestSupport::pngFile(48, 96, 0xffffffff));
  const auto two = fixture.processor->prepare(
      gemma4Chat({LMCommon::UserInputImage::url(wide), LMCommon::UserInputImage::url(tall)}));
  ASSERT_TRUE(two.image);
  EXPECT_EQ(two.image->pixels.shape(), (arrays::Shape{2, 3, 96, 96}));
  // pngFile takes the width first, while THW holds time, height, width, so the 96 × 48 file
  // becomes (1, 48, 96).
  EXPECT_EQ(*two.image->frames, (std::vector<THW>{THW(1, 48, 96), THW(1, 96, 48)}));
  EXPECT_EQ(gemma4Runs(gemma4TokenIds(two.text.tokens), fixture.begin, fixture.end, fixture.image),
            (std::vector<std::int64_t>{2, 2}));
  // Reads the red value of one pixel. Both pictures are white, so 1 means picture and 0 means
  // padding, and the checks below sit on either side of the border: row 47 against row 48, column
  // 47 against column 48.
  auto at = [&](std::int64_t picture, std::int64_t y, std::int64_t x) {
    return arrays::contiguous(
               arrays::sliceAxis(
                   arrays::sliceAxis(
                       arrays::sliceAxis(arrays::sliceAxis(two.image->pixels, 0, picture, picture + 1), 1, 0, 1), 2, y,
                       y + 1),
                   3, x, x + 1))
        .toVector<float>()
        .front();
  };
  EXPECT_NEAR(at(0, 47, 95), 1.0f, 2e-3);
  EXPECT_EQ(at(0, 48, 0), 0.0f);
  EXPECT_NEAR(at(1, 95, 47), 1.0f, 2e-3);
  EXPECT_EQ(at(1, 0, 48), 0.0f);

  // More placeholders than pictures.
  UserInput short_ = gemma4Chat({LMCommon::UserInputImage::url(wide), LMCommon::UserInputImage::url(tall)});
  // The message was built with two pictures and still renders two placeholders; only the request's
  // own list gets shorter. The error says "at least 2" because it is raised at the first
  // placeholder that has no picture left.
  short_.images.pop_back();
  try {
    (void)fixture.processor->prepare(short_);
    ADD_FAILURE() << "no error";
  } catch (const Gemma4Error& e) {
    EXPECT_EQ(e.kind(), Gemma4Error::Kind::imagePlaceholderMismatch);
    EXPECT_STREQ(e.what(),
                 "Gemma4 image placeholder mismatch: the request has 1 images but the prompt contains at least 2 image "
                 "placeholders.");
  }

  // A picture without a placeholder: the tokens as rendered, the picture in
  // the batch.
  const UserInput plain = UserInput::fromMessages({LMCommon::PlainValue{{"role", "user"}, {"content", "hello"}}},
                                                  {LMCommon::UserInputImage::url(square)});
  const auto unplaced = fixture.processor->prepare(plain);
  ASSERT_TRUE(unplaced.image);
  EXPECT_EQ(unplaced.image->pixels.dim(0), 1);
  const auto ids = gemma4TokenIds(unplaced.text.tokens);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), fixture.begin), 0);
}

TEST(Gemma4Processor, ClipsAreSampledAtOneFrameASecondUpToTheFrameLimit) {
  Gemma4ProcessorFixture fixture;
  struct Case {
    const char* name;
    int frames;  // at 10 a second
    std::int64_t expected;
  };
  const Case cases[] = {
      // One sample time, at 0.
      {"1.2 seconds", 12, 1},
      // Times 0, 1.5 and 3.0; the last is the track's end, which has no
      // frame.
      {"3 seconds", 30, 2},
      // Ten frames a second's worth capped at the folder's video_max_frames
      // (4): times 0, 3.3, 6.7 and the end.
      {"10 seconds", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = fixture.processor->prepare(
        gemma4Chat({}, {LMCommon::UserInputVideo::url(fixture.clip(std::string(c.name) + ".avi", c.frames))}));
    ASSERT_TRUE(input.video);
    // Every frame is brought to 432 × 432 whatever the clip's own size. That is 9 × 9 cells of 48
    // pixels, yet the prompt holds only two tokens a frame, fitting a model that keeps just the
    // first soft tokens of each frame.
    EXPECT_EQ(input.video->pixels.shape(), (arrays::Shape{c.expected, 3, 432, 432}));
    // Each frame has its own bracketed run, so three frames give {2, 2, 2} and not one run of six.
    EXPECT_EQ(gemma4Runs(gemma4TokenIds(input.text.tokens), fixture.begin, fixture.end, fixture.video),
              std::vector<std::int64_t>(static_cast<std::size_t>(c.expected), 2));
  }

  // A second placeholder with only one clip is dropped without a word.
  const auto clip = fixture.clip("one.avi", 12);
  UserInput twice = gemma4Chat({}, {LMCommon::UserInputVideo::url(clip), LMCommon::UserInputVideo::url(clip)});
  // As with the pictures above, two placeholders are left for one entry, but for video no error is
  // expected.
  twice.videos.pop_back();
  const auto input = fixture.processor->prepare(twice);
  const auto ids = gemma4TokenIds(input.text.tokens);
  // The total and the runs are checked together: two video tokens in all, both inside one
  // bracketed run, show that the second placeholder was removed and not left behind as a bare
  // token.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), fixture.video), 2);
  EXPECT_EQ(gemma4Runs(ids, fixture.begin, fixture.end, fixture.video), (std::vector<std::int64_t>{2}));
}

TEST(Gemma4MessageGenerator, SystemTextAlonePartsForTheRestAndToolFields) {
  const Gemma4MessageGenerator generator;
  const auto image = LMCommon::UserInputImage::array(arrays::zeros({1, 3, 4, 4}));
  // The path need not exist: the generator writes a clip only as an entry of type "video" and does
  // not open it.
  const auto video = LMCommon::UserInputVideo::url("/tmp/clip.mp4");
  // Pictures come first, then clips, then the text, whatever their number; the order decides where
  // the template puts the placeholders.
  EXPECT_EQ(gemma4Plain(generator.generate(LMCommon::Chat::Message::user("t", {image, image}, {video}))),
            nlohmann::json::parse(R"({"role": "user", "content": [{"type": "image"}, {"type": "image"},
                {"type": "video"}, {"type": "text", "text": "t"}]})"));
  EXPECT_EQ(gemma4Plain(generator.generate(LMCommon::Chat::Message::user("plain"))),
            nlohmann::json::parse(R"({"role": "user", "content": [{"type": "text", "text": "plain"}]})"));
  // A system message becomes a plain string instead of a list of parts, and its picture and clip
  // are left out.
  EXPECT_EQ(gemma4Plain(generator.generate(LMCommon::Chat::Message::system("be brief", {image}, {video}))),
            nlohmann::json::parse(R"({"role": "system", "content": "be brief"})"));
  LMCommon::ToolCall call;
  call.function.name = "lookup";
  const auto assistant =
      gemma4Plain(generator.generate(LMCommon::Chat::Message::assistant("", {}, {}, std::vector{call})));
  EXPECT_EQ(assistant["role"], "assistant");
  // Empty text still yields its text part, so the content of a message that only calls a tool
  // remains a list of the usual form.
  EXPECT_EQ(assistant["content"], nlohmann::json::parse(R"([{"type": "text", "text": ""}])"));
  ASSERT_EQ(assistant["tool_calls"].size(), 1u);
  const auto result = gemma4Plain(generator.generate(LMCommon::Chat::Message::toolResult("42", "call-1", "answer")));
  EXPECT_EQ(result["tool_call_id"], "call-1");
  EXPECT_EQ(result["name"], "answer");
}
