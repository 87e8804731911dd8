/*
 * Checks how pictures, clips and sounds given as user input turn into pixel bitmaps, frame arrays
 * and sample arrays. Inputs are built in memory or written to a ScratchFolder, then converted and
 * compared with values worked out by hand. Video frames go through the same image conversion as
 * pictures, and a clip passes from frame count to sample times to the frames picked at those
 * times. Bad images and files without audio raise UserInputError, while media files that cannot be
 * opened or hold no video raise media::MediaError.
 */
#include <LMCommon/input/MediaProcessing.hpp>
#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/input/UserInputMedia.hpp>

#include <support/MediaFiles.hpp>
#include <support/PictureFiles.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "shared/ScratchFolder.hpp"

using namespace LMCommon;
using TestSupport::AudioTrack;
using TestSupport::VideoTrack;
using TestSupport::writeMediaFile;

namespace {

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs `body` and returns the description of the UserInputError it throws.
std::string userInputError(const std::function<void()>& body, UserInputError::Kind kind) {
  try {
    body();
  } catch (const UserInputError& error) {
    // EXPECT lets the description still be returned, so a wrong kind and a wrong text are both
    // reported. ASSERT would not compile in a function that returns a value.
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.errorDescription();
  }
  ADD_FAILURE() << "no UserInputError";
  return {};
}

// Rows follow one another with four bytes a pixel: at width 3, the pixel at x 2, y 9 starts at (9
// * 3 + 2) * 4 = 116. Both coordinates must lie inside the image.
std::vector<std::uint8_t> pixelAt(const RGBAPixelBuffer& image, std::int64_t x, std::int64_t y) {
  const auto at = static_cast<std::size_t>((y * image.width + x) * 4);
  const auto first = image.pixels.begin() + static_cast<std::ptrdiff_t>(at);
  return {first, first + 4};
}

using Bytes = std::vector<std::uint8_t>;

TEST(UserInputImage, ArraysOfPixelValuesBecomeRGBABitmaps) {
  // Channels first, 3 x 4 x 4, values in 0...1: scaled by 255, read as
  // height x width x channels, made opaque.
  std::vector<float> planar(48);
  for (std::size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i) / 47.0f;
  auto rgb = UserInputImage::array(arrays::Array(planar, {3, 4, 4})).asCIImage();
  EXPECT_EQ(rgb.width, 4);
  EXPECT_EQ(rgb.height, 4);
  // The lines below index into the pixels, so a wrong size has to stop the test. They read ramp
  // elements 9, 25 and 41: 9 / 47 * 255 is 48.8, cut to 48, and the others give 135 and 222.
  ASSERT_EQ(rgb.pixels.size(), 64u);
  // Pixel (x 1, y 2) takes element (c, 2, 1) of each plane.
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(rgb.pixels[(2 * 4 + 1) * 4 + c], static_cast<std::uint8_t>(planar[c * 16 + 2 * 4 + 1] * 255.0f)) << c;
  EXPECT_EQ(rgb.pixels[(2 * 4 + 1) * 4 + 3], 255);

  // A first dimension of 4 is read as channels even when it is the height:
  // 4 x 10 x 3 becomes 3 wide, 10 high, its alpha from the array.
  std::vector<float> tall(120);
  // Values run from 2 to 121, so nothing is scaled and everything fits a byte. Element (c, 9, 2)
  // sits at c * 30 + 29, which gives 31, 61, 91 and 121.
  for (std::size_t i = 0; i < tall.size(); ++i) tall[i] = static_cast<float>(i + 2);
  auto image = UserInputImage::array(arrays::Array(tall, {4, 10, 3})).asCIImage();
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 10);
  EXPECT_EQ(pixelAt(image, 2, 9), (Bytes{31, 61, 91, 121}));  // elements (c, 9, 2)

  // Channels last stay as they are; values above 1 are not scaled, values
  // outside the byte range are clamped and fractions dropped.
  auto last = UserInputImage::array(arrays::Array(std::vector<float>{300, -5, 7.9f, 1, 2, 3}, {1, 2, 3})).asCIImage();
  EXPECT_EQ(last.pixels, (Bytes{255, 0, 7, 255, 1, 2, 3, 255}));

  // The largest value decides the scale of the whole array. At 1.0 the 0.5 becomes 127.5 and is
  // cut to 127; at 1.5 nothing is scaled and 0.5 is cut to 0. A NaN also leaves the values
  // unscaled.
  struct Scaling {
    float largest;
    std::uint8_t first;  // what 0.5 becomes
  } scalings[] = {{1.0f, 127}, {1.5f, 0}, {NAN, 0}};
  for (const auto& s : scalings) {
    auto scaled = UserInputImage::array(arrays::Array(std::vector<float>{0.5f, s.largest, 0}, {1, 1, 3})).asCIImage();
    EXPECT_EQ(scaled.pixels[0], s.first) << s.largest;
  }
  // Bytes are taken as they are.
  auto bytes = UserInputImage::array(arrays::Array(std::vector<std::uint8_t>{9, 8, 7, 6}, {1, 1, 4})).asCIImage();
  EXPECT_EQ(bytes.pixels, (Bytes{9, 8, 7, 6}));

  EXPECT_EQ(userInputError(
                [] {
                  UserInputImage::array(arrays::Array(std::vector<float>(4), {2, 2})).asCIImage();
                },
                UserInputError::Kind::arrayError),
            "Error processing image array: array must have 3 dimensions: 2.");
  // Neither the first nor the last dimension is 3 or 4, so there is no channel dimension to
  // choose.
  EXPECT_EQ(userInputError(
                [] {
                  UserInputImage::array(arrays::Array(std::vector<float>(500), {10, 10, 5})).asCIImage();
                },
                UserInputError::Kind::arrayError),
            "Error processing image array: channel dimension must be last and 3/4: [10, 10, 5].");
}

TEST(UserInputImage, FilesAreDecodedAndUnreadableOnesFail) {
  ScratchFolder folder;
  std::vector<std::uint8_t> rgba;
  // Each pixel has its own red and alpha, so swapped pixels show. Alpha just below 255 also
  // catches colours multiplied by it: 200 at alpha 254 would come back as 199.
  for (int i = 0; i < 6; ++i)
    for (std::uint8_t v : {std::uint8_t(10 * i), std::uint8_t(200), std::uint8_t(30), std::uint8_t(255 - i)})
      rgba.push_back(v);
  const auto png = folder.path() / "picture.png";
  writeBytes(png, TestSupport::pngFile(3, 2, rgba));
  EXPECT_EQ(UserInputImage::url(png).asCIImage(), (RGBAPixelBuffer{3, 2, rgba}));
  const RGBAPixelBuffer bitmap{1, 1, {1, 2, 3, 4}};
  EXPECT_EQ(UserInputImage::pixels(bitmap, "label").asCIImage(), bitmap);

  const auto garbage = folder.path() / "garbage.png";
  writeBytes(garbage, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  const auto bomb = folder.path() / "bomb.png";
  writeBytes(bomb, TestSupport::pngBomb());
  // A missing file, text under a png name, the pngBomb() bytes and a directory must all end in the
  // same kind of error.
  for (const auto& path : {folder.path() / "absent.png", garbage, bomb, folder.path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(userInputError([&] { UserInputImage::url(path).asCIImage(); }, UserInputError::Kind::unableToLoad),
              "Unable to load image from URL: " + path.string() + ".");
  }
}

// With both `|` and `[` in a label only `|` is returned. A label without a marker and a missing
// label both give no value.
TEST(UserInputImage, LabelMarkerCharacterAndPromptText) {
  EXPECT_EQ(UserInputImage::url("a.png", "chart|one[two").labelMarkerCharacter(), '|');
  EXPECT_EQ(UserInputImage::url("a.png", "x<y").labelMarkerCharacter(), '<');
  EXPECT_EQ(UserInputImage::url("a.png", "chart").labelMarkerCharacter(), std::nullopt);
  EXPECT_EQ(UserInputImage::url("a.png").labelMarkerCharacter(), std::nullopt);
  EXPECT_EQ(UserInputImage::promptText("chart"), "[chart]");
  EXPECT_EQ(UserInputImage::promptText(""), "[]");
}

TEST(UserInputVideo, AssetsOfFilesAndTheRefusalOfFrames) {
  EXPECT_EQ(UserInputVideo::url("/clips/a.mkv").asAVAsset().url(), "/clips/a.mkv");
  EXPECT_EQ(UserInputVideo::avAsset(media::Asset("/clips/b.avi")).asAVAsset(), media::Asset("/clips/b.avi"));
  const auto frames = UserInputVideo::frames({UserInputVideoFrame::fromPixels({1, 1, {1, 2, 3, 4}}, {0, 600, 0, 0})});
  try {
    frames.asAVAsset();
    ADD_FAILURE() << "frames gave an asset";
  } catch (const VideoSourceError& error) {
    EXPECT_STREQ(error.what(),
                 "calling asAVAsset() on Video Input with VideoFames provided is unsupported and deprecated - please "
                 "use MediaProcessing.asProcessedSequence() instead");
  }
  // A frame's image converts like any image, failures included.
  const UserInputVideoFrame frame{UserInputImage::array(arrays::Array(std::vector<float>{1, 0, 0}, {1, 1, 3})), {}};
  EXPECT_EQ(frame.frame(), (RGBAPixelBuffer{1, 1, {255, 0, 0, 255}}));
  const UserInputVideoFrame flat{UserInputImage::array(arrays::Array(std::vector<float>{1}, {1})), {}};
  userInputError([&] { flat.frame(); }, UserInputError::Kind::arrayError);
}

TEST(UserInputAudio, SamplesFromArraysAndFromTheFirstAudioTrackOfFiles) {
  ScratchFolder folder;
  const arrays::Array clip(std::vector<float>{0.1f, -0.2f, 0.3f});
  AudioProcessing stereo;
  stereo.sampleRate = 8000;
  stereo.channels = 2;
  // Samples given as an array ignore the requested rate and channel count: the same buffer comes
  // back under the defaults and under 8 kHz stereo.
  for (const AudioProcessing& processing : {AudioProcessing{}, stereo}) {
    const auto same = UserInputAudio::array(clip).asMLXArray(processing);
    EXPECT_EQ(same.buffer(), clip.buffer());
  }

  // Interleaved stereo, 1600 pairs or 3200 floats. The left channel is never negative and the
  // right never positive, so swapped or mixed channels would show.
  std::vector<float> written;
  for (int i = 0; i < 1600; ++i) {
    written.push_back(static_cast<float>(i % 100) / 200.0f);
    written.push_back(-static_cast<float>(i % 50) / 100.0f);
  }
  const auto wav = folder.path() / "speech.wav";
  // Float samples at the very rate and channel count that `stereo` asks for need no conversion, so
  // the values can be compared exactly below.
  writeMediaFile(wav, "wav", std::nullopt, {AudioTrack{"pcm_f32le", 8000, 2, written}});
  const auto samples = UserInputAudio::url(wav).asMLXArray(stereo);
  EXPECT_EQ(samples.dtype(), arrays::Dtype::Float32);
  EXPECT_EQ(samples.shape(), (arrays::Shape{3200}));
  EXPECT_EQ(samples.toVector<float>(), written);
  // The defaults: 48 kHz, one channel.
  const auto resampled = UserInputAudio::url(wav).asMLXArray(AudioProcessing{});
  EXPECT_EQ(resampled.ndim(), 1);
  // 1600 frames at 8 kHz last 0.2 s, which is 9600 samples at 48 kHz; the margin leaves room for
  // the resampler.
  EXPECT_NEAR(static_cast<double>(resampled.size()), 9600.0, 50.0);

  // This container opens but holds only a video track, so the failure is the lack of audio and not
  // an unreadable file.
  const auto silent = folder.path() / "silent.nut";
  writeMediaFile(silent, "nut", VideoTrack{.colours = {0x000000ff}});
  EXPECT_EQ(userInputError([&] { UserInputAudio::url(silent).asMLXArray(AudioProcessing{}); },
                           UserInputError::Kind::noAudioData),
            "No audio data in file: " + silent.string());
  // Other failures are the media layer's own.
  const auto broken = folder.path() / "broken.wav";
  writeBytes(broken, {'R', 'I', 'F', 'F', 1, 2, 3});
  EXPECT_THROW(UserInputAudio::url(broken).asMLXArray(AudioProcessing{}), media::MediaError);

  EXPECT_EQ(asAudioFormatID(AudioFormat::linearPCM), 0x6C70636Du);
}

TEST(MediaProcessing, FrameCountFromTargetRateModelAndCap) {
  // A fixed target sets the count; otherwise it is rate times duration, rounded. The rate is the
  // processing's own, then the model's, then one a second: 2 a second over 2.5 s gives 5 although
  // the model asks for 30. maxFrames caps the result, even for an infinite rate, and a NaN rate
  // gives 0.
  struct Case {
    VideoProcessing processing;
    std::optional<double> modelRate;
    double seconds;
    std::int64_t maxFrames;
    std::int64_t count;
  } cases[] = {
      {VideoProcessing::withTargetFrames(8), 30.0, 100.0, 32, 8},
      {VideoProcessing::withTargetFrames(8), std::nullopt, 1.0, 4, 4},
      {VideoProcessing::withTargetFramesPerSecond(2.0), 30.0, 2.5, 32, 5},
      {VideoProcessing{}, 3.0, 1.5, 32, 5},  // 4.5: halves away from zero
      {VideoProcessing{}, 3.0, 1.49, 32, 4},
      {VideoProcessing{}, std::nullopt, 2.4, 32, 2},  // one a second
      {VideoProcessing{}, std::nullopt, 600.0, 16, 16},
      {VideoProcessing::withTargetFramesPerSecond(NAN), std::nullopt, 2.0, 16, 0},
      {VideoProcessing::withTargetFramesPerSecond(INFINITY), std::nullopt, 2.0, 16, 16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MediaProcessing::sampledFrameCount(c.processing, c.modelRate, c.seconds, c.maxFrames), c.count)
        << c.seconds << " s, cap " << c.maxFrames;

  auto values = [](const std::vector<MediaTime>& times) {
    std::vector<std::int64_t> out;
    for (const auto& t : times) {
      EXPECT_EQ(t.timescale, 600);
      out.push_back(t.value);
    }
    return out;
  };
  // Both ends are included, so the step is the duration over count - 1: 1000 / 3 puts the inner
  // times at 333.3 and 666.7, rounded to 333 and 667.
  EXPECT_EQ(values(MediaProcessing::sampleTimes({1000, 600, 0, 0}, 4)), (std::vector<std::int64_t>{0, 333, 667, 1000}));
  // A single sample leaves no step to divide by; counts of 1 and 0 both yield just the start.
  EXPECT_EQ(values(MediaProcessing::sampleTimes({1000, 600, 0, 0}, 1)), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(values(MediaProcessing::sampleTimes({1000, 600, 0, 0}, 0)), (std::vector<std::int64_t>{0}));
}

// The red channel of a one-colour frame array, read at its centre.
int redOf(const arrays::Array& frame) {
  // The array is height x width x 4 laid out flat: for 6 x 8 the centre pixel starts at (3 * 8 +
  // 4) * 4 = 112, for 1 x 1 at 0.
  const auto values = frame.toVector<int>();
  const std::int64_t h = frame.dim(0), w = frame.dim(1);
  return values[static_cast<std::size_t>(((h / 2) * w + w / 2) * 4)];
}

TEST(MediaProcessing, FramesOfAFileAtEvenlySpreadTimes) {
  ScratchFolder folder;
  const auto clip = folder.path() / "clip.nut";
  // Five frames at 10 a second, red channel 0, 60, 120, 180, 240.
  writeMediaFile(
      clip, "nut",
      VideoTrack{.width = 8, .height = 6, .colours = {0x000000ff, 0x3c0000ff, 0x780000ff, 0xb40000ff, 0xf00000ff}});
  int calls = 0;
  // Keeps just the first pixel, so a 1 x 1 result proves that the transform's output was used.
  const MediaProcessing::FrameTransform halve = [&](RGBAPixelBuffer image) {
    ++calls;
    return RGBAPixelBuffer{1, 1, {image.pixels.begin(), image.pixels.begin() + 4}};
  };
  const auto video = UserInputVideo::url(clip);
  const auto three = MediaProcessing::asProcessedSequence(video, VideoProcessing::withTargetFrames(3), std::nullopt, 8);
  ASSERT_EQ(three.frames.size(), 3u);
  EXPECT_EQ(three.frames[0].shape(), (arrays::Shape{6, 8, 4}));
  EXPECT_EQ(three.frames[0].dtype(), arrays::Dtype::UInt8);
  const double seconds = static_cast<double>(three.totalDuration.value) / three.totalDuration.timescale;
  EXPECT_NEAR(seconds, 0.5, 0.11);
  // 0, half and all of the duration: the first, middle and last frames.
  std::vector<int> reds;
  for (const auto& f : three.frames) reds.push_back(redOf(f));
  EXPECT_NEAR(reds[0], 0, 6);
  EXPECT_NEAR(reds[1], 120, 6);
  EXPECT_NEAR(reds[2], 240, 6);
  EXPECT_EQ(three.timestamps[1].value * 2, three.totalDuration.value);

  // The model's rate over 0.5 s, capped at 2 frames, through the transform.
  const auto capped = MediaProcessing::asProcessedSequence(video, VideoProcessing{}, 10.0, 2, halve);
  // 10 a second over 0.5 s would be 5 frames. The cap of 2 leaves only the two ends, so the second
  // frame is the last of the clip.
  EXPECT_EQ(capped.frames.size(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capped.frames[1].shape(), (arrays::Shape{1, 1, 4}));
  EXPECT_NEAR(redOf(capped.frames[1]), 240, 6);

  // No video in the file, or no file: the media layer's error.
  const auto wav = folder.path() / "tone.wav";
  writeMediaFile(wav, "wav", std::nullopt, {AudioTrack{"pcm_s16le", 8000, 1, std::vector<float>(800, 0.1f)}});
  // A missing video track is a MediaError, unlike a missing audio track, which has its own
  // UserInputError kind.
  EXPECT_THROW(MediaProcessing::asProcessedSequence(UserInputVideo::url(wav), VideoProcessing{}, std::nullopt, 4),
               media::MediaError);
  EXPECT_THROW(MediaProcessing::asProcessedSequence(UserInputVideo::url(folder.path() / "absent.mkv"),
                                                    VideoProcessing{}, std::nullopt, 4),
               media::MediaError);
}

TEST(MediaProcessing, FramesGivenAsAListTakeTheLatestUnusedFrameAtEachTime) {
  // Red channels 0...4 at 0, 0.10, 0.15, 0.40 and 1 s (the last in a
  // timescale of its own).
  std::vector<UserInputVideoFrame> frames;
  const MediaTime stamps[] = {{0, 100, 0, 0}, {10, 100, 0, 0}, {15, 100, 0, 0}, {40, 100, 0, 0}, {1, 1, 0, 0}};
  // The red value equals the index into stamps, so a picked colour names the frame it came from.
  for (int i = 0; i < 5; ++i)
    frames.push_back(UserInputVideoFrame::fromPixels({1, 1, {static_cast<std::uint8_t>(i), 0, 0, 255}}, stamps[i]));
  const auto video = UserInputVideo::frames(frames);

  // Each sample time takes the latest frame at or before it that is still unused. Five samples at
  // 0, 0.25, 0.5, 0.75 and 1 s take the frames of 0, 0.15, 0.40, 0.10 and 1 s.
  struct Case {
    // A target of 9 is cut to five before the times are spread out; nine times 0.125 s apart would
    // have picked the 0.10 s frame second.
    std::int64_t target;
    std::vector<int> picked;
  } cases[] = {
      {3, {0, 3, 4}},        // samples at 0, 0.5, 1 s
      {5, {0, 2, 3, 1, 4}},  // at 0.75 s only the 0.10 s frame is left unused
      {9, {0, 2, 3, 1, 4}},  // never more than the frames given
      {1, {0}},
  };
  for (const auto& c : cases) {
    const auto result =
        MediaProcessing::asProcessedSequence(video, VideoProcessing::withTargetFrames(c.target), std::nullopt, 16);
    std::vector<int> picked;
    for (const auto& f : result.frames) picked.push_back(redOf(f));
    EXPECT_EQ(picked, c.picked) << c.target;
    ASSERT_EQ(result.timestamps.size(), picked.size());
    // Results carry the stamp of the frame picked, not the sample time that led to it.
    for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(result.timestamps[i], stamps[picked[i]]);
    EXPECT_EQ(result.totalDuration, (MediaTime{100, 100, 0, 0}));
  }
  EXPECT_TRUE(
      MediaProcessing::asProcessedSequence(UserInputVideo::frames({}), VideoProcessing{}, 2.0, 8).frames.empty());
}

}  // namespace
