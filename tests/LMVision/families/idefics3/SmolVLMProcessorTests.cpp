// The SmolVLM processor on the tiny SmolVLM folder's tokenizer and chat
// template: the tiling of pictures and their prompt, the video road on
// generated clips (sampling rate, time texts, preamble, system message), and
// the refusals of mixed or repeated media.
#include "Idefics3Fixture.hpp"

#include "support/MediaFiles.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/idefics3/SmolVLMProcessor.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::MediaTime;
using LMCommon::UserInput;

namespace {

// The tile side goes into maxImageSize and the resize limit into size, so a test can set the two
// apart: 512 and 1536 let a large picture be cut into several tiles, while 16 and 64 keep video
// frames tiny. The sampling cap of 64 stays above the largest frame count the tests expect, which
// is 54.
SmolVLMProcessorConfiguration smolVLMConfiguration(std::int64_t tile, std::int64_t longestEdge,
                                                   std::optional<std::int64_t> sequence, std::int64_t fps = 1) {
  SmolVLMProcessorConfiguration c;
  c.imageMean = {0.5, 0.5, 0.5};
  c.imageStd = {0.5, 0.5, 0.5};
  c.size.longestEdge = longestEdge;
  c.maxImageSize.longestEdge = tile;
  c.videoSampling = {fps, 64};
  // A nullopt is passed through on purpose, because imageSequenceLength() then has to supply its
  // own default of 64.
  c._imageSequenceLength = sequence;
  return c;
}

// Decodes the prepared ids back to text with the special tokens kept, since the tests look for
// markers such as <|begin_of_text|> and <image>. The ids are made contiguous first, then widened
// to TokenID one by one.
std::string smolVLMText(const LMCommon::Tokenizer& tokenizer, const LMCommon::LMInput& input) {
  const auto ids = arrays::contiguous(input.text.tokens).toVector<std::int32_t>();
  return tokenizer.decode(std::vector<LMCommon::TokenID>(ids.begin(), ids.end()), false);
}

// Counts matches that do not overlap, because the search resumes after the end of the last match;
// "<image><image>" holds "<image>" twice. The part must not be empty, or the search position would
// stop advancing.
std::size_t smolVLMCount(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Turns a refusal into its message so that a test can compare text. A call that succeeds gives "no
// error", which matches none of the expected messages, so a missing refusal fails the test.
std::string smolVLMFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A clip of `seconds` at 10 frames a second, written as a file.
LMCommon::UserInputVideo smolVLMClip(const VisionTesting::ScratchFolder& folder, int seconds) {
  // The length is part of the name, so clips of different lengths can share one scratch folder
  // without overwriting each other.
  const auto path = folder.path() / ("clip" + std::to_string(seconds) + ".avi");
  TestSupport::VideoTrack track;
  // The top byte climbs by 5 a frame and wraps at 256, so neighbouring frames differ: frame 51 has
  // 255 and frame 52 has 4. The low byte stays at 0xff.
  for (int k = 0; k < seconds * 10; ++k) track.colours.push_back(static_cast<std::uint32_t>(k * 5 % 256) << 24 | 0xff);
  TestSupport::writeMediaFile(path, "avi", track);
  return LMCommon::UserInputVideo::url(path);
}

}  // namespace

TEST(SmolVLMPictures, PicturesAreTiledWithAGlobalViewAndEachImageMarkerIsExpanded) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  const auto& tokenizer = *tiny.context.tokenizer;
  // The folder's processor: tiles of 384, 16 tokens each (its image_seq_len).
  const auto input =
      tiny.context.processor->prepare(UserInput("What is this?", {VisionTesting::idefics3RandomPicture(300, 200, 4)}));
  ASSERT_TRUE(input.image);
  // The picture is smaller than a tile and is not enlarged, so it makes a 1 x 1 grid. That one
  // tile and the global view are the two entries on the first axis.
  EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{2, 384, 384, 3}));
  const std::string text = smolVLMText(tokenizer, input);
  // The two counts belong together: the first finds the tile at row 1, column 1, and the second
  // shows that no other tile label was written.
  EXPECT_EQ(smolVLMCount(text, "<row_1_col_1>"), 1u);
  EXPECT_EQ(smolVLMCount(text, "<row_"), 1u);
  EXPECT_EQ(smolVLMCount(text, "<image>"), 2u * 16u);
  EXPECT_EQ(smolVLMCount(text, "<global-img>"), 1u);
  // The expansion has to stand where the template put its marker, right after "User: ", with the
  // tile ahead of the global view.
  EXPECT_NE(text.find("User: <fake_token_around_image><row_1_col_1><image>"), std::string::npos) << text;

  // Grids: never enlarged, then whole tiles.
  struct Case {
    double w, h;
    std::int64_t edge, tile, rows, columns;
  };
  // 2000 x 1000 is first brought down to 1536 x 768. At 512 a tile that is 3 columns and 1.5 rows,
  // and the half row becomes a whole one, giving 2 x 3. The upright picture gives the same grid
  // turned.
  for (const Case& c : {Case{300, 200, 1536, 384, 1, 1}, Case{2000, 1000, 1536, 512, 2, 3},
                        Case{1000, 2000, 1536, 512, 3, 2}, Case{384, 384, 1536, 384, 1, 1}}) {
    const SmolVLMTiling t = smolVLMTiling(c.w, c.h, c.edge, c.tile);
    EXPECT_EQ(t.rows, c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(t.columns, c.columns) << c.w << "x" << c.h;
  }
  SmolVLMProcessor large(smolVLMConfiguration(512, 1536, 2), tiny.context.tokenizer);
  const auto big = large.prepare(UserInput("Look", {VisionTesting::idefics3RandomPicture(2000, 1000, 5)}));
  // Six tiles from the 2 x 3 grid and one global view make 7.
  EXPECT_EQ(big.image->pixels.shape(), (arrays::Shape{7, 512, 512, 3}));
  EXPECT_NE(smolVLMText(tokenizer, big).find("<row_2_col_3>"), std::string::npos);

  const std::string F = "<fake_token_around_image>", I = "<image><image>";
  // The arguments are rows, columns and tokens per view. A blank line parts the tile row from the
  // global view, and one more fake token closes the prompt.
  EXPECT_EQ(smolVLMImagePrompt(1, 2, 2),
            F + "<row_1_col_1>" + I + F + "<row_1_col_2>" + I + "\n\n" + F + "<global-img>" + I + F);
  // Without image_seq_len each picture carries 64 tokens.
  EXPECT_EQ(smolVLMConfiguration(384, 1536, std::nullopt).imageSequenceLength(), 64);
}

TEST(SmolVLMPictures, ATemplateThatWritesNoImageMarkerIsRefused) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  // Ready-made messages without a picture part, with a picture alongside.
  const auto input = UserInput::fromMessages({LMCommon::PlainValue{{"role", "user"}, {"content", "Hello"}}},
                                             {VisionTesting::idefics3RandomPicture(64, 64, 1)});
  // The content is a plain string, so the template writes no marker and the tiles would have no
  // place in the prompt. The error must say so rather than drop the picture.
  EXPECT_NE(smolVLMFailure([&] { (void)tiny.context.processor->prepare(input); }).find("no <image>"),
            std::string::npos);
}

TEST(SmolVLMPictures, MixedOrRepeatedMediaAreRefusedBeforeAnyWork) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  VisionTesting::ScratchFolder clips;
  const auto clip = smolVLMClip(clips, 1);
  const auto picture = VisionTesting::idefics3RandomPicture(32, 32, 1);
  struct Case {
    std::vector<LMCommon::UserInputImage> images;
    std::vector<LMCommon::UserInputVideo> videos;
    const char* message;
  };
  // The first case holds one picture and one clip, so neither limit on repeated media is exceeded
  // and the mixture itself has to be refused. The whole message is compared, not a part of it.
  for (const Case& c :
       {Case{{picture}, {clip}, "Only a single media type (image or video) is allowed for this operation."},
        Case{{picture, picture}, {}, "Only a single image is allowed for this operation."},
        Case{{}, {clip, clip}, "Only a single video is allowed for this operation."}}) {
    EXPECT_EQ(smolVLMFailure([&] { (void)tiny.context.processor->prepare(UserInput("x", c.images, c.videos)); }),
              c.message);
  }
  // Text alone: the template's ids as they are.
  const auto text = tiny.context.processor->prepare(UserInput("Hi"));
  EXPECT_FALSE(text.image);
  // Without a clip no default system message is added, unlike the video prompts tested below.
  EXPECT_EQ(smolVLMText(*tiny.context.tokenizer, text), "<|begin_of_text|>User: Hi<|eot_id|>\nAssistant:");
}

TEST(SmolVLMVideo, RateTimeTextsAndPreambleFollowTheClipsLength) {
  // Short clips are sampled more densely: at 1 fps the rate falls from 5.5 for 5 seconds to 1 at
  // 10 seconds and is still 1 at 20. Doubling fps doubles the 5 second rate to 11.
  for (const auto& [seconds, fps, rate] :
       {std::tuple{5.0, 1, 5.5}, std::tuple{20.0, 1, 1.0}, std::tuple{5.0, 2, 11.0}, std::tuple{10.0, 1, 1.0}})
    EXPECT_DOUBLE_EQ(smolVLMVideoRate(seconds, fps), rate) << seconds << " s at " << fps;
  // A time is its first field divided by its second. A part of a second counts as a whole one, so
  // 2/10 gives 0:00:01, and 3725 seconds split into 1 hour, 2 minutes and 5 seconds.
  for (const auto& [time, text] :
       {std::pair{MediaTime{2, 10, 1, 0}, "0:00:01"}, std::pair{MediaTime{0, 600, 1, 0}, "0:00:00"},
        std::pair{MediaTime{3725, 1, 1, 0}, "1:02:05"}})
    EXPECT_EQ(smolVLMTimeText(time), text);
  // The last time differs from a valid one second only by an extra bit in its third field, so a
  // usable value and scale are not enough to be accepted.
  for (const MediaTime& bad : {MediaTime{0, 0, 0, 0}, MediaTime{0, 1, 1 | 16, 0}, MediaTime{1, 1, 1 | 4, 0}})
    EXPECT_THROW((void)smolVLMTimeText(bad), VLMError);

  const std::string F = "<fake_token_around_image>", G = "<global-img>", I = "<image>";
  // A frame is written as a global view alone, with no tile labels. The second argument is the
  // clip's length, shown in the first sentence, and the last is the number of image tokens per
  // frame.
  EXPECT_EQ(smolVLMVideoPreamble({MediaTime{0, 1, 1, 0}, MediaTime{10, 1, 1, 0}}, MediaTime{10, 1, 1, 0}, 1),
            "You are provided the following series of 2 frames from a 0:00:10 [H:MM:SS] video.\n"
            "\nFrame from 0:00:00:" +
                F + G + I + F + "\nFrame from 0:00:10:" + F + G + I + F + "\n\n");
}

TEST(SmolVLMVideo, ClipsAreSampledByLengthAndThePreambleFollowsUserWithADefaultSystemMessage) {
  VisionTesting::Idefics3Folder tiny;
  ASSERT_TRUE(tiny.model);
  VisionTesting::ScratchFolder clips;
  const auto& tokenizer = *tiny.context.tokenizer;
  // Builds a processor from the given configuration instead of taking the folder's own, so the
  // small tile size and the chosen fps apply. It also checks that the prompt names as many frames
  // as the pixels hold.
  auto framesOf = [&](const SmolVLMProcessorConfiguration& c, const UserInput& input) {
    SmolVLMProcessor processor(c, tiny.context.tokenizer);
    const auto prepared = processor.prepare(input);
    EXPECT_TRUE(prepared.image);
    const std::string text = smolVLMText(tokenizer, prepared);
    EXPECT_EQ(smolVLMCount(text, "\nFrame from "), static_cast<std::size_t>(prepared.image->pixels.dim(0)));
    EXPECT_EQ(prepared.image->pixels.dim(1), 16);
    return std::pair{prepared.image->pixels.dim(0), text};
  };
  const auto five = smolVLMClip(clips, 5), twenty = smolVLMClip(clips, 20);
  // 5.5 a second over 5 s asks 28 times, 11 a second 55, 1 a second over
  // 20 s 20; the time at the very end of a clip has no frame.
  EXPECT_EQ(framesOf(smolVLMConfiguration(16, 64, 1), UserInput("What happens?", {}, {five})).first, 27);
  // The clip stores 50 frames, yet 54 are expected: the count follows the times asked for, not the
  // number of stored frames.
  EXPECT_EQ(framesOf(smolVLMConfiguration(16, 64, 1, 2), UserInput("What happens?", {}, {five})).first, 54);
  EXPECT_EQ(framesOf(smolVLMConfiguration(16, 64, 1), UserInput("What happens?", {}, {twenty})).first, 19);

  const auto [count, text] = framesOf(smolVLMConfiguration(16, 64, 1), UserInput("What happens?", {}, {five}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(std::string("<|begin_of_text|>System: ") + SmolVLMProcessor::defaultVideoSystemMessage, 0), 0u)
      << text;
  const std::size_t user = text.find("User: ");
  ASSERT_NE(user, std::string::npos);
  EXPECT_EQ(text.substr(user).rfind("User: You are provided the following series of 27 frames", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nWhat happens?"), std::string::npos);

  // A chat with its own system message keeps it alone.
  auto chat = UserInput::fromChat(
      {LMCommon::Chat::Message::system("Be brief."), LMCommon::Chat::Message::user("What happens?", {}, {five})});
  // The chat's system message must take the place of the default one, not be joined to it.
  const auto own = framesOf(smolVLMConfiguration(16, 64, 1), chat).second;
  EXPECT_EQ(own.rfind("<|begin_of_text|>System: Be brief.", 0), 0u) << own;
  EXPECT_EQ(smolVLMCount(own, "helpful assistant"), 0u);
}

TEST(SmolVLMPictures, BothProcessorsRefuseMeansOrDeviationsOfFewerThanThreeValues) {
  const std::string smol = R"({"processor_class": "SmolVLMProcessor", "image_mean": [0.5, 0.5, 0.5],
    "image_std": [0.5, 0.5, 0.5, 0.9], "size": {"longest_edge": 768}, "max_image_size": {"longest_edge": 384},
    "video_sampling": {"fps": 1, "max_frames": 64}})";
  const std::string idefics = R"({"processor_class": "Idefics3Processor", "image_mean": [0.5, 0.5, 0.5],
    "image_std": [0.5, 0.5, 0.5], "size": {"longest_edge": 364}})";
  auto& processors = VLMProcessorTypeRegistry::shared();
  for (const auto& [json, type] : {std::pair{smol, "SmolVLMProcessor"}, std::pair{idefics, "Idefics3Processor"}}) {
    // No tokenizer is handed over, so both processors must be constructible without touching it.
    SCOPED_TRACE(type);
    // Four values: the first three are used.
    EXPECT_NE(VisionTesting::run(processors.createModel(json, type, nullptr)), nullptr);
    // Just the mean is shortened in a configuration that was accepted a moment before, so a
    // refusal can come from nothing else, and its message must name that key.
    auto shortened = LMCommon::PlainValue::parse(json);
    shortened["image_mean"] = {0.5, 0.5};
    EXPECT_NE(smolVLMFailure([&] {
                (void)VisionTesting::run(processors.createModel(shortened.dump(), type, nullptr));
              }).find("image_mean"),
              std::string::npos);
  }
}
