// Image and video preparation: the size arithmetic and geometry of the
// image operations, resampling quality, tone curves and normalisation, the
// array layout, and video sampling over generated clips and frame lists.
#include <LMVision/MediaProcessing.hpp>

#include <LMVision/ColorCurves.hpp>
#include <LMVision/VLMError.hpp>

#include "VisionTestSupport.hpp"
#include "support/MediaFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace LMVision;
using LMCommon::MediaTime;
using LMCommon::UserInputVideoFrame;
using VisionTesting::ScratchFolder;

namespace {

// width × height pixels of one opaque working value per channel, given by
// `value(x, y)`.
VisionImage greyImage(std::int64_t width, std::int64_t height,
                      const std::function<float(std::int64_t, std::int64_t)>& value) {
  std::vector<float> rgba;
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      const float v = value(x, y);
      rgba.insert(rgba.end(), {v, v, v, 1.0f});
    }
  return VisionImage::fromWorkingPixels(width, height, std::move(rgba));
}

VisionImage solid(std::int64_t width, std::int64_t height, float v = 0.5f) {
  return greyImage(width, height, [v](auto, auto) { return v; });
}

// Red channel of the array [1, 3, H, W] at (x, y).
float red(const arrays::Array& a, std::int64_t x, std::int64_t y) { return a.data<float>()[y * a.shape()[3] + x]; }

// Returns the error's description, or "no error" when the body ends normally. An exception of
// another type passes through and fails the test, so a result other than "no error" proves that a
// VLMError was thrown.
std::string vlmFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const VLMError& e) {
    return e.errorDescription();
  }
  return "no error";
}

// Times are counted in 600ths of a second and rounded to the nearest one, so 0.5 s becomes 300 and
// 7 s becomes 4200. Expected time values in the frame list tests are in this unit.
UserInputVideoFrame frameAt(double seconds, std::uint8_t shade = 0) {
  return UserInputVideoFrame::fromPixels({1, 1, {shade, shade, shade, 255}},
                                         MediaTime{static_cast<std::int64_t>(std::llround(seconds * 600)), 600, 0, 0});
}

// Keeps the numerators and drops the timescale, so expectations must be written in the source's
// own unit: tenths of a second for the generated clip, 600ths for frames made by frameAt.
std::vector<std::int64_t> timeValues(const ProcessedFrames& frames) {
  std::vector<std::int64_t> values;
  for (const auto& t : frames.timestamps) values.push_back(t.value);
  return values;
}

const MediaProcessing::FrameFunction unchanged = [](UserInputVideoFrame f) { return f; };

}  // namespace

TEST(MediaProcessing, SizeArithmetic) {
  using MP = MediaProcessing;
  // The shorter edge is 480, so the width becomes 640 × 224 / 480 = 298.67 and is left unrounded.
  // That is why it is compared as a double against the same formula.
  const auto shortest = MP::sizeForShortestEdge({640, 480}, 224);
  EXPECT_DOUBLE_EQ(shortest.width, 640.0 * 224 / 480);
  EXPECT_EQ(shortest.height, 224);
  EXPECT_EQ(MP::sizeForShortestEdge({300, 300}, 224), (ImageSize{224, 224}));
  // The scale is 512 / 640 = 0.8, which takes 480 to 384. The next line turns the picture on its
  // side to show that the longer edge is found on either axis.
  EXPECT_EQ(MP::sizeForLongestEdge({640, 480}, 512), (ImageSize{512, 384}));
  EXPECT_EQ(MP::sizeForLongestEdge({480, 640}, 512), (ImageSize{384, 512}));
  // A picture already below the limit is not enlarged.
  EXPECT_EQ(MP::sizeForLongestEdge({300, 200}, 512), (ImageSize{300, 200}));
  // The smaller of 512 / 1024 = 0.5 and 512 / 768 = 0.67 wins, so that both edges fit.
  EXPECT_DOUBLE_EQ(MP::fittingScale({1024, 768}, {512, 512}), 0.5);
  EXPECT_EQ(MP::fittedSize({301, 201}, {150, 150}), (ImageSize{150, 100}));  // 100.166 rounds to 100
  // The scale is 1/3 and the height 0.33 rounds to 0, so a very flat picture can give an empty
  // edge. Callers have to expect a zero here.
  EXPECT_EQ(MP::fittedSize({3, 1}, {1, 1}), (ImageSize{1, 0}));
  // An edge equal to the limit, here 224, still counts as fitting.
  EXPECT_TRUE(MP::fitsWithin({0, 0, 224, 200}, {224, 224}));
  EXPECT_FALSE(MP::fitsWithin({0, 0, 300, 200}, {224, 224}));
  // The width is cut to 224 starting at (300 − 224) / 2 = 38. The height of 200 is already below
  // 224, so it stays whole and starts at 0.
  EXPECT_EQ(MP::centeredCropRect({0, 0, 300, 200}, {224, 224}), (ImageRect{38, 0, 224, 200}));
}

TEST(MediaProcessing, ImageGeometryKeepsTheExactSizes) {
  using MP = MediaProcessing;
  // Centre crop of 300 × 200 to 224 × 224: columns 38 … 261, moved to the origin.
  const auto gradient = greyImage(300, 200, [](auto x, auto) { return static_cast<float>(x) / 1000; });
  const auto cropped = MP::centerCropped(gradient, {224, 224});
  EXPECT_EQ(cropped.extent(), (ImageRect{0, 0, 224, 200}));
  const auto croppedArray = MP::asMLXArray(cropped);
  EXPECT_EQ(croppedArray.shape(), (arrays::Shape{1, 3, 200, 224}));
  // The gradient stores x / 1000, so each value names the source column it came from: output
  // column 0 reads column 38, and output column 223 reads column 261.
  EXPECT_FLOAT_EQ(red(croppedArray, 0, 0), 0.038f);
  EXPECT_FLOAT_EQ(red(croppedArray, 223, 199), 0.261f);
  // A crop larger than the picture leaves the extent as it was and adds no border.
  EXPECT_EQ(MP::centerCropped(gradient, {400, 400}).extent(), gradient.extent());

  // Padded square: 300 × 300 with the picture 50 units from top and bottom,
  // black around it.
  const auto padded = MP::paddedToSquare(solid(300, 200, 1.0f));
  EXPECT_EQ(padded.extent(), (ImageRect{0, 0, 300, 300}));
  const auto paddedArray = MP::asMLXArray(padded);
  // Rows 49 and 50 straddle the upper edge of the picture, and rows 249 and 250 the lower one, so
  // a shift by a single row in either direction fails.
  EXPECT_EQ(red(paddedArray, 150, 49), 0.0f);
  EXPECT_EQ(red(paddedArray, 150, 50), 1.0f);
  EXPECT_EQ(red(paddedArray, 150, 249), 1.0f);
  EXPECT_EQ(red(paddedArray, 150, 250), 0.0f);
  // A white pad given in sRGB comes out white after the tone curve.
  const auto white = MP::asMLXArray(MP::linearToSRGB(MP::paddedToSquare(solid(4, 2, 0.0f), {1, 1, 1, 1})));
  // The 4 × 2 picture is black and gets one pad row above and below, so pixel (0, 0) belongs to
  // the pad and a 1 there can come from nowhere else.
  EXPECT_NEAR(red(white, 0, 0), 1.0f, 1e-5);

  // applyResize: 1024 × 768 into 512 × 512 scales by 0.5, unrounded.
  LMCommon::UserInputProcessing processing;
  processing.resize = ImageSize{512, 512};
  EXPECT_EQ(MP::applyResize(solid(1024, 768), &processing).extent(), (ImageRect{0, 0, 512, 384}));
  processing.resize = ImageSize{100, 100};
  // The scale is the smaller of 100 / 300 and 100 / 7, which is 1/3, so the height becomes 2.33.
  // The extent keeps that fraction because rounding waits until the image is rendered to an array.
  const auto resized = MP::applyResize(solid(300, 7), &processing).extent();
  EXPECT_DOUBLE_EQ(resized.width, 100);
  EXPECT_DOUBLE_EQ(resized.height, 7.0 / 3);
  // Without processing settings the image comes back at its own size.
  EXPECT_EQ(MP::applyResize(solid(8, 8), nullptr).extent(), (ImageRect{0, 0, 8, 8}));

  // 672 × 448 to 336 × 336: scale 0.75 and aspect 0.5 / 0.75.
  const auto source = solid(672, 448);
  // The vertical scale is 336 / 448 = 0.75 and the horizontal one 336 / 672 = 0.5. The ratio is
  // what the width still needs once the height's scale has been applied to both axes.
  EXPECT_FLOAT_EQ(MP::resampleAspectRatio(source, {336, 336}), static_cast<float>(0.5 / 0.75));
  const auto resampled = MP::resampleBicubic(source, {336, 336});
  EXPECT_EQ(resampled.extent(), (ImageRect{0, 0, 336, 336}));
  EXPECT_EQ(MP::asMLXArray(MP::resampleLanczos(source, {336, 336})).shape(), (arrays::Shape{1, 3, 336, 336}));

  // An extent of 100.5 × 50.4 renders as 101 × 50.
  const auto fractional = solid(101, 51).cropped({0, 0, 100.5, 50.4});
  // Each edge is rounded to the nearest whole pixel, with 100.5 going up to 101 and 50.4 down to
  // 50. The array's shape lists the height before the width.
  EXPECT_EQ(MP::asMLXArray(fractional).shape(), (arrays::Shape{1, 3, 50, 101}));
}

TEST(MediaProcessing, ResamplingKeepsSmoothValuesAndAntialiasesWhenShrinking) {
  using MP = MediaProcessing;
  const auto ramp = greyImage(200, 100, [](auto x, auto) { return static_cast<float>(x) / 200; });
  for (auto method : {ResamplingMethod::bicubic, ResamplingMethod::lanczos})
    for (ImageSize target : {ImageSize{50, 25}, ImageSize{450, 120}}) {
      SCOPED_TRACE(target.width);
      const auto out = MP::asMLXArray(MP::resample(ramp, target, method));
      // The number of source columns under one output column. For a width of 50 it is 4, so output
      // column 8 has its centre at 8.5 × 4 = 34, which is source index 33.5 and value 0.1675. The
      // halves convert between pixel indices and pixel centres.
      const double factor = 200 / target.width;
      // Away from the borders, each output pixel holds the ramp's value at
      // its centre.
      for (std::int64_t x = 8; x < static_cast<std::int64_t>(target.width) - 8; x += 7)
        EXPECT_NEAR(red(out, x, 10), ((x + 0.5) * factor - 0.5) / 200, 2e-3) << x;
    }
  // Borders are not darkened by the picture's outside.
  const auto border = MP::asMLXArray(MP::resampleLanczos(solid(90, 60, 0.5f), {40, 100}));
  // The width shrinks from 90 to 40 while the height grows from 60 to 100, so both directions of
  // scaling meet the border. Two opposite corners and a point on the left edge are read.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{39, 99}, std::pair{0, 50}}) EXPECT_NEAR(red(border, x, y), 0.5f, 1e-4);

  // A one-pixel checkerboard brought to a quarter of its size is flat grey.
  const auto checkers = greyImage(256, 256, [](auto x, auto y) { return (x + y) % 2 ? 1.0f : 0.0f; });
  // Each output pixel covers 4 × 4 source pixels, half of them 0 and half 1. A filter that did not
  // widen with the reduction would weigh only a few of them and drift from 0.5. The loop's indices
  // stay within the first 64 × 64 values, which are the red plane.
  for (auto method : {ResamplingMethod::bicubic, ResamplingMethod::lanczos}) {
    const auto out = MP::asMLXArray(MP::resample(checkers, {64, 64}, method));
    for (std::int64_t i = 0; i < 64 * 64; i += 37) EXPECT_NEAR(out.data<float>()[i], 0.5f, 0.02f) << i;
  }
}

TEST(MediaProcessing, ToneCurvesAndNormalisation) {
  using MP = MediaProcessing;
  // Decoded 8-bit sRGB enters in linear light; the curve brings it back.
  const LMCommon::RGBAPixelBuffer bitmap{3, 1, {255, 255, 255, 255, 0, 0, 0, 255, 128, 64, 32, 255}};
  const auto decoded = VisionImage::fromRGBA8(bitmap);
  // Positions are continuous, so (2.5, 0.5) is the centre of the third pixel, whose red byte is
  // 128.
  EXPECT_NEAR(decoded.valueAt(2.5, 0.5)[0], 0.2158605f, 1e-5);  // linear value of 128
  const auto encoded = MP::asMLXArray(MP::linearToSRGB(decoded));
  EXPECT_NEAR(red(encoded, 0, 0), 1.0f, 1e-6);
  EXPECT_NEAR(red(encoded, 2, 0), 128.0f / 255, 1e-4);
  // Each plane of the 3 × 1 image holds three values, so green begins at index 3 and its third
  // pixel is at 3 + 2.
  EXPECT_NEAR(encoded.data<float>()[3 + 2], 64.0f / 255, 1e-4);  // green plane
  // The two curves invert each other.
  const auto roundTrip = MP::asMLXArray(MP::sRGBToLinear(MP::linearToSRGB(decoded)));
  EXPECT_NEAR(red(roundTrip, 2, 0), 0.2158605f, 1e-5);

  // With mean and deviation both 0.5, normalising computes (v − 0.5) / 0.5, which sends 1 to 1 and
  // 0 to −1. It runs after the tone curve, so these are the encoded values.
  const auto normalised =
      MP::asMLXArray(MP::normalizeChannels(MP::linearToSRGB(decoded), {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}));
  EXPECT_NEAR(red(normalised, 0, 0), 1.0f, 1e-5);
  EXPECT_NEAR(red(normalised, 1, 0), -1.0f, 1e-5);
  // Transparent areas are black and stay black; alpha is dropped.
  const auto clear = VisionImage::fromRGBA8({1, 1, {255, 255, 255, 0}});
  // The colour bytes are full white but alpha is 0, so a result of 0 shows that the colour under a
  // fully transparent pixel does not leak into the array.
  EXPECT_EQ(red(MP::asMLXArray(MP::linearToSRGB(clear)), 0, 0), 0.0f);
}

TEST(MediaProcessing, UnusableSizesFailWithAnImageError) {
  using MP = MediaProcessing;
  const auto image = solid(2, 2);
  // Compares just the 29 characters of the prefix, which leaves the detail after it free to
  // change. The edge of 2e20 is beyond the range of a 64-bit integer.
  EXPECT_EQ(vlmFailure([&] { MP::asMLXArray(image.scaled(1e20, 1e20)); }).substr(0, 29),
            "Failed to process the image: ");
  // NaN compares false with every bound, so a plain "too large" test would let it through.
  EXPECT_NE(vlmFailure([&] { MP::asMLXArray(image.scaled(NAN, 1)); }), "no error");
  EXPECT_NE(vlmFailure([&] { MP::asMLXArray(image.scaled(1e5, 1e5)); }), "no error");  // 4e10 pixels
  EXPECT_NE(vlmFailure([&] { MP::resampleBicubic(image, {1e12, 1e12}); }), "no error");
  // The scaled picture is 2e9 wide and 2 high, and it is the square made from it that becomes
  // huge. The error must come from the padding call itself, as no array is requested here.
  EXPECT_NE(vlmFailure([&] { MP::paddedToSquare(image.scaled(1e9, 1)); }), "no error");
}

TEST(MediaProcessing, SampleCountsFollowTheSamplingMethod) {
  using MP = MediaProcessing;
  using VP = LMCommon::VideoProcessing;
  // 600 units at 60 per second make ten seconds.
  const MediaTime tenSeconds{600, 60, 0, 0};
  EXPECT_EQ(MP::sampleCount(VP::FramesPerSecond{2.0}, {}, tenSeconds), 20);
  EXPECT_EQ(MP::sampleCount(VP::TargetFrames{1}, {}, tenSeconds), 1);
  // 0.04 × 10 = 0.4 rounds to 0, so a count of zero is a possible answer and not an error.
  EXPECT_EQ(MP::sampleCount(VP::FramesPerSecond{0.04}, {}, tenSeconds), 0);
  EXPECT_EQ(MP::sampleCount(std::nullopt, {}, tenSeconds), 10);  // one a second
  // Without a sampling method the rate comes from the callback. Rounding half to even would give 2
  // here, so the expected 3 fixes the direction of the tie.
  EXPECT_EQ(MP::sampleCount(
                std::nullopt, [](MediaTime) { return 0.25; }, tenSeconds),
            3);  // 2.5 rounds up
  // Neither product can be turned into an integer count, so both must be refused before the
  // conversion.
  EXPECT_NE(vlmFailure([&] { MP::sampleCount(VP::FramesPerSecond{NAN}, {}, tenSeconds); }), "no error");
  EXPECT_NE(vlmFailure([&] { MP::sampleCount(VP::FramesPerSecond{1e300}, {}, tenSeconds); }), "no error");
}

TEST(MediaProcessing, FramesOfAClipAreTakenAtTheirExactTimes) {
  ScratchFolder folder;
  const auto clip = folder.path() / "clip.avi";
  TestSupport::VideoTrack track;
  // Red sits in the top byte and alpha in the lowest. The largest value, 19 × 12 = 228, still fits
  // in a byte, so every frame has its own red and can be recognised after decoding.
  for (std::uint32_t k = 0; k < 20; ++k) track.colours.push_back((k * 12) << 24 | 0xff);  // red = 12 k
  TestSupport::writeMediaFile(clip, "avi", track);
  const auto video = LMCommon::UserInputVideo::url(clip);

  // 2 s at 2 frames a second: times 0, 7, 13 and 20 tenths; the last, at the
  // end of the track, has no frame and is skipped.
  auto frames = MediaProcessing::sampleVideo(video, 2.0, unchanged);
  // Four samples are spread over 20 tenths with both ends included, a step of 6.67, which rounds
  // to 7, 13 and 20.
  EXPECT_EQ(timeValues(frames), (std::vector<std::int64_t>{0, 7, 13}));
  // The duration is that of the whole track and does not shrink when the last sample is skipped.
  EXPECT_EQ(frames.totalDuration, (MediaTime{20, 10, 0, 0}));
  ASSERT_EQ(frames.frames.size(), 3u);
  EXPECT_EQ(frames.frames[1].shape(), (arrays::Shape{1, 3, 16, 16}));
  // Frame 7 has red 7 × 12 = 84. The array is in linear light, so the expected byte goes through
  // the curve first, and the tolerance leaves room for the video coding.
  EXPECT_NEAR(red(frames.frames[1], 8, 8), LMVision::sRGBToLinear(84.0f / 255), 0.02);

  // At most 8 of 100 are spread over the whole clip.
  frames = MediaProcessing::sampleVideo(video, LMCommon::VideoProcessing::TargetFrames{100}, {}, 8, unchanged);
  // Eight samples over 20 tenths are 2.857 apart: 2.857 rounds to 3, 11.43 to 11 and 17.14 to 17.
  // The eighth falls on 20, past the last frame, which leaves seven.
  EXPECT_EQ(timeValues(frames), (std::vector<std::int64_t>{0, 3, 6, 9, 11, 14, 17}));

  // The per-frame function's result is what is kept; its failure ends the call.
  frames =
      MediaProcessing::sampleVideo(video, LMCommon::VideoProcessing::TargetFrames{1}, {}, 8, [](UserInputVideoFrame) {
        return UserInputVideoFrame::fromPixels({2, 1, std::vector<std::uint8_t>(8, 255)}, MediaTime{5, 10, 0, 0});
      });
  // Both the 2 × 1 shape and the time 5 belong to the frame the function returned, not to the 16 ×
  // 16 frame it was given.
  EXPECT_EQ(frames.frames.at(0).shape(), (arrays::Shape{1, 3, 1, 2}));
  EXPECT_EQ(timeValues(frames), std::vector<std::int64_t>{5});
  EXPECT_THROW(
      MediaProcessing::sampleVideo(
          video, 2.0, [](UserInputVideoFrame) -> UserInputVideoFrame { throw VLMError::singleVideoAllowed(); }),
      VLMError);
}

TEST(MediaProcessing, VideoFilesWithoutUsableFramesFailClearly) {
  ScratchFolder folder;
  const auto sound = folder.path() / "sound.wav";
  // Writes a file with a sound track and no video track, so it opens normally and fails for its
  // missing pictures alone.
  TestSupport::writeMediaFile(sound, "wav", std::nullopt,
                              {TestSupport::AudioTrack{.samples = std::vector<float>(800)}});
  EXPECT_EQ(vlmFailure([&] { MediaProcessing::sampleVideo(LMCommon::UserInputVideo::url(sound), 1.0, unchanged); }),
            "Video file has no video tracks.");

  folder.write("garbage.mp4", "not a video at all");
  try {
    // Calls the asset level directly, where the failure is a MediaProcessingError. Another
    // exception type would leave the try block and fail the test.
    MediaProcessing::sampleAssetFrames(media::Asset(folder.path() / "garbage.mp4"), std::nullopt, {}, 4, unchanged);
    FAIL() << "sampled";
  } catch (const MediaProcessingError& e) {
    EXPECT_EQ(e.domain(), "MediaProcessing");
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Failed to load the asset's duration");
  }
}

TEST(MediaProcessing, FrameListsGiveTheLatestFrameAtEachTime) {
  using VP = LMCommon::VideoProcessing;
  // Samples a frame list at one frame a second with no upper limit on the count.
  auto sample = [](std::vector<UserInputVideoFrame> frames) {
    return MediaProcessing::sampleVideo(LMCommon::UserInputVideo::frames(std::move(frames)), VP::FramesPerSecond{1.0},
                                        {}, MediaProcessing::unlimitedFrames, unchanged);
  };
  auto frames = sample({frameAt(0), frameAt(0.5), frameAt(1), frameAt(1.5), frameAt(2)});
  // The list spans 2 s, so two samples are taken, one at each end. Unlike the clip, the list has a
  // frame exactly at its end time, so the second sample is kept.
  EXPECT_EQ(timeValues(frames), (std::vector<std::int64_t>{0, 1200}));
  EXPECT_EQ(frames.totalDuration, (MediaTime{1200, 600, 0, 0}));

  frames = sample({frameAt(5), frameAt(6), frameAt(7)});
  // Times stay on the frames' own clock: 5 × 600 = 3000 and 7 × 600 = 4200. The duration is
  // measured from the first frame to the last, so it is 2 s and not 7 s.
  EXPECT_EQ(timeValues(frames), (std::vector<std::int64_t>{3000, 4200}));
  EXPECT_EQ(frames.totalDuration, (MediaTime{1200, 600, 0, 0}));
  EXPECT_EQ(frames.frames.size(), 2u);

  EXPECT_EQ(vlmFailure([&] { sample({}); }), "Processing error: The video has no frames.");
}
