/*
 * Writes small media files with known colours and tones, reads them back through Asset, and
 * compares the pixels, samples and errors with what was put in. Each test keeps its files in a
 * Scratch folder that outlives the reads. Clips with one flat colour per frame are checked by
 * expectColour at a single pixel, so a wrong colour means a wrong frame. The last two tests turn
 * to refusals: the kind and text of each error, and that neither a file name nor a playlist opens
 * a connection.
 */
#include <media/MediaAsset.hpp>

#include <support/MediaFiles.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>

#include "support/TempDirectory.hpp"

namespace {

using media::Asset;
using media::Limits;
using media::MediaError;
using media::Time;
using TestSupport::AudioTrack;
using TestSupport::VideoTrack;
using TestSupport::writeMediaFile;

// Holds its TempDirectory as a member, so the folder lives exactly as long as the Scratch; the
// container loops make a new one on each pass.
class Scratch {
 public:
  std::filesystem::path operator/(const std::string& name) const { return folder_.path() / name; }

 private:
  TestSupport::TempDirectory folder_;
};

// Five frames at 10 frames a second, each of its own colour.
const std::vector<std::uint32_t> fiveColours = {0xff0000ff, 0x00ff00ff, 0x0000ffff, 0xffff00ff, 0x808080ff};

void expectColour(const media::Frame& frame, std::uint32_t colour, int tolerance, const std::string& where) {
  // A failed ASSERT returns from this helper only, not from the calling test. It keeps the
  // indexing below from running on a buffer that is not tightly packed RGBA.
  ASSERT_EQ(frame.rgba.size(), static_cast<std::size_t>(frame.width * frame.height * 4)) << where;
  // The centre pixel: codecs that share colour between neighbours blur edges.
  const std::size_t at = static_cast<std::size_t>((frame.height / 2) * frame.width + frame.width / 2) * 4;
  // Colours are packed as 0xRRGGBBAA, so channel c sits 24 - 8 * c bits up: 0xff0000ff gives 255,
  // 0, 0, 255.
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(frame.rgba[at + c], static_cast<int>((colour >> (24 - 8 * c)) & 0xff), tolerance)
        << where << " channel " << c;
}

struct Container {
  const char* format;
  const char* codec;
  const char* file;
};

TEST(MediaAsset, FramesAtChosenTimesInEveryContainer) {
  const Container containers[] = {
      {"avi", "mpeg4", "clip.avi"}, {"nut", "ffv1", "clip.nut"}, {"matroska", "mjpeg", "clip.mkv"}};
  for (const Container& container : containers) {
    SCOPED_TRACE(container.file);
    Scratch scratch;
    const auto path = scratch / container.file;
    writeMediaFile(path, container.format,
                   VideoTrack{.codec = container.codec, .width = 32, .height = 16, .colours = fiveColours});
    const Asset asset(path);

    // Five frames of 0.1 s make 0.5 s; the slack leaves room for a duration that is off by one
    // frame.
    EXPECT_NEAR(asset.duration().seconds(), 0.5, 0.11);
    // Out of order, between frames, before and past the end, and one
    // time twice: each gets the frame shown then.
    const std::vector<Time> times = {{25, 100}, {0, 1}, {199, 1000}, {3, 10}, {1, 1}, {0, 1}, {-5, 10}};
    // A time is a value over a timescale. 25/100 is 0.25 s, inside frame 2; 199/1000 falls just
    // short of 0.2 s and still shows frame 1; 1/1 is past the end and gets the last frame; -5/10
    // gets the first.
    const std::vector<std::uint32_t> expected = {fiveColours[2], fiveColours[0], fiveColours[1], fiveColours[3],
                                                 fiveColours[4], fiveColours[0], fiveColours[0]};
    const auto frames = asset.frames(times);
    ASSERT_EQ(frames.size(), times.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].width, 32);
      EXPECT_EQ(frames[i].height, 16);
      // Twelve levels allow for the loss in mpeg4 and mjpeg, while any two of the five colours
      // differ by more than 100 in some channel.
      expectColour(frames[i], expected[i], 12, "time " + std::to_string(i));
    }
    // Asking for no times is valid and gives an empty result, not an error.
    EXPECT_TRUE(asset.frames({}).empty());
  }
}

TEST(MediaAsset, FramesFarApartInALongClipAreTheOnesShownThen) {
  // Twenty seconds at 10 frames a second, every frame of its own colour:
  // times far apart are reached by jumping ahead, near ones by decoding on.
  std::vector<std::uint32_t> colours;
  // Blue is the frame index itself, which stays below 256 for 200 frames, so no two colours match.
  // Red moves by 37 modulo 256 between neighbours, well beyond the tolerance of 12, so being one
  // frame off shows. Frame 3 is 0x6f1103ff.
  auto colour = [](int i) {
    return (static_cast<std::uint32_t>(i * 37 % 256) << 24) | (static_cast<std::uint32_t>(i * 91 % 256) << 16) |
           (static_cast<std::uint32_t>(i) << 8) | 0xffu;
  };
  for (int i = 0; i < 200; ++i) colours.push_back(colour(i));
  const Container containers[] = {
      {"avi", "mpeg4", "long.avi"}, {"matroska", "ffv1", "long.mkv"}, {"nut", "mjpeg", "long.nut"}};
  for (const Container& container : containers) {
    SCOPED_TRACE(container.file);
    Scratch scratch;
    const auto path = scratch / container.file;
    writeMediaFile(path, container.format, VideoTrack{.codec = container.codec, .colours = colours});
    const std::vector<Time> times = {{0, 1}, {705, 100}, {153, 10}, {1995, 100}, {40, 1}, {3, 1}, {7, 1}, {71, 10}};
    // 705/100 is 7.05 s, inside frame 70, and 153/10 is exactly where frame 153 starts. 1995/100
    // lies in the last frame, and 40/1 is past the 20 s clip, so both give 199. The times then go
    // back to 3 s, so results must follow the order asked, not the order of time.
    const std::vector<int> shown = {0, 70, 153, 199, 199, 30, 70, 71};
    const auto frames = Asset(path).frames(times);
    ASSERT_EQ(frames.size(), times.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      expectColour(frames[i], colour(shown[i]), 12, "time " + std::to_string(i));
  }
}

TEST(MediaAsset, FramesAreTurnedUprightByTheDisplayMatrix) {
  Scratch scratch;
  const auto path = scratch / "turned.mp4";
  // Wide frames, red on the left and blue on the right, shown a quarter
  // turn clockwise: tall, red on top.
  VideoTrack plan{.codec = "mpeg4",
                  .width = 32,
                  .height = 16,
                  .colours = {0x0000ffff, 0x0000ffff},
                  .rotationDegrees = 90,
                  .leftHalf = 0xff0000ff};
  writeMediaFile(path, "mp4", plan);
  const auto frames = Asset(path).frames({{0, 1}});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 16);
  EXPECT_EQ(frames[0].height, 32);
  auto pixel = [&](std::int64_t x, std::int64_t y) {
    const auto* p = &frames[0].rgba[static_cast<std::size_t>((y * frames[0].width + x) * 4)];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Both points are at mid-width, 4 rows from the top and bottom edges and so 12 from the seam at
  // row 16, where the codec blurs the colours. A turn the wrong way would swap red and blue.
  EXPECT_GT(pixel(8, 4)[0], 200);
  EXPECT_LT(pixel(8, 4)[2], 60);
  EXPECT_LT(pixel(8, 28)[0], 60);
  EXPECT_GT(pixel(8, 28)[2], 200);
}

// The count is in frames, so the result holds twice as many floats, left before right: 4000 frames
// at 8000 Hz are half a second and 8000 floats.
std::vector<float> stereoTone(int rate, int count) {
  // A 200 Hz sine on the left, a quieter 300 Hz one on the right.
  std::vector<float> samples;
  for (int i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    samples.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 200 * t)));
    samples.push_back(static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 300 * t)));
  }
  return samples;
}

TEST(MediaAsset, AudioIsDecodedAsInterleavedFloats) {
  Scratch scratch;
  const auto tone = stereoTone(8000, 4000);
  for (const char* codec : {"pcm_s16le", "pcm_f32le"}) {
    SCOPED_TRACE(codec);
    const auto path = scratch / (std::string(codec) + ".wav");
    writeMediaFile(path, "wav", std::nullopt, {AudioTrack{codec, 8000, 2, tone}});

    // Same rate and channels: the samples come back as written.
    const auto same = Asset(path).audioSamples(8000, 2);
    ASSERT_EQ(same.size(), tone.size());
    // One step of 16-bit audio is 1/32768, so this allows about two steps of rounding.
    for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(same[i], tone[i], 1.0 / 16000) << i;

    // Twice the rate, one channel: twice as many frames, left and right
    // mixed.
    const auto mono = Asset(path).audioSamples(16000, 1);
    EXPECT_NEAR(static_cast<double>(mono.size()), 8000.0, 40.0);
    // If the channels are averaged, the sines have amplitudes 0.25 and 0.125 and a mean power of
    // about 0.039. The right one alone would give about 0.008, below the bar of 0.01. The first
    // 1000 samples and the last ones are left out to stay clear of resampling effects at the ends.
    double power = 0;
    for (std::size_t i = 1000; i < 7000; ++i) power += double{mono[i]} * mono[i];
    EXPECT_GT(power / 6000, 0.01);
  }
}

TEST(MediaAsset, OnlyTheFirstAudioTrackIsRead) {
  Scratch scratch;
  const auto path = scratch / "two-tracks.mkv";
  writeMediaFile(path, "matroska", VideoTrack{.colours = {0x102030ff, 0x102030ff}},
                 {AudioTrack{"pcm_f32le", 8000, 1, std::vector<float>(2000, 0.25f)},
                  AudioTrack{"pcm_f32le", 8000, 1, std::vector<float>(2000, -0.5f)}});
  const auto samples = Asset(path).audioSamples(8000, 1);
  ASSERT_EQ(samples.size(), 2000u);
  // The second track would read as -0.5 and an even mix as -0.125, both far from 0.25; the exact
  // count above also rules out the tracks being joined end to end.
  for (std::size_t i = 100; i < 1900; ++i) ASSERT_NEAR(samples[i], 0.25f, 1e-4) << i;
}

TEST(MediaAsset, HostileAndMismatchedFilesAreRefused) {
  Scratch scratch;
  const auto video = scratch / "clip.nut";
  writeMediaFile(video, "nut", VideoTrack{.colours = fiveColours});
  const auto audio = scratch / "tone.wav";
  writeMediaFile(audio, "wav", std::nullopt, {AudioTrack{"pcm_s16le", 8000, 1, std::vector<float>(4000, 0.1f)}});
  const auto noise = scratch / "noise.avi";
  {
    std::ofstream out(noise, std::ios::binary);
    // A fixed seed gives the same bytes on every run with the same C library, so a failure can be
    // repeated.
    std::srand(7);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(std::rand()));
  }
  const auto cut = scratch / "cut.avi";
  writeMediaFile(cut, "avi", VideoTrack{.codec = "mpeg4", .colours = fiveColours});
  // 64 bytes keep the RIFF signature but stop inside the main AVI header, before any frame data.
  std::filesystem::resize_file(cut, 64);

  using Kind = MediaError::Kind;
  // Each run builds its own Asset, so an error counts the same whether the constructor or the call
  // throws it. The text in says need only appear somewhere in the message.
  struct Case {
    const char* name;
    std::function<void()> run;
    Kind kind;
    const char* says;
  };
  // Each limit is lower than what its case needs: 255 pixels against 16 x 16 = 256, 2 frames
  // against 3, 1000 samples against 4000, and 0.2 s against 0.5 s.
  Limits tinyFrames;
  tinyFrames.maxPixels = 255;
  Limits fewFrames;
  fewFrames.maxFrames = 2;
  Limits shortAudio;
  shortAudio.maxAudioSamples = 1000;
  Limits shortClips;
  shortClips.maxDurationSeconds = 0.2;
  const Case cases[] = {
      {"missing file", [&] { Asset(scratch / "absent.avi").duration(); }, Kind::unreadable, "absent.avi"},
      {"random bytes",
       [&] {
         Asset(noise).frames({{0, 1}});
       },
       Kind::unreadable, "noise.avi"},
      {"cut after the header",
       [&] {
         Asset(cut).frames({{0, 1}});
       },
       Kind::unreadable, "cut.avi"},
      {"audio of random bytes", [&] { Asset(noise).audioSamples(8000, 1); }, Kind::unreadable, "noise.avi"},
      {"frames of an audio file",
       [&] {
         Asset(audio).frames({{0, 1}});
       },
       Kind::noVideoTrack, "No video track in file: "},
      {"audio of a silent video", [&] { Asset(video).audioSamples(8000, 1); }, Kind::noAudioTrack,
       "No audio track in file: "},
      {"frames over the pixel cap",
       [&] {
         Asset(video, tinyFrames).frames({{0, 1}});
       },
       Kind::tooLarge, "16 x 16 pixels"},
      {"more frames than allowed",
       [&] {
         Asset(video, fewFrames).frames({{0, 1}, {1, 10}, {2, 10}});
       },
       Kind::tooLarge, "3 frames asked"},
      {"audio over the sample cap", [&] { Asset(audio, shortAudio).audioSamples(8000, 1); }, Kind::tooLarge,
       "1000 samples"},
      {"clip over the duration cap", [&] { Asset(video, shortClips).duration(); }, Kind::tooLarge, "longer than"},
      {"sample rate of zero", [&] { Asset(audio).audioSamples(0, 1); }, Kind::invalidRequest, "sample rate"},
      {"sample rate NaN", [&] { Asset(audio).audioSamples(std::nan(""), 1); }, Kind::invalidRequest, "sample rate"},
      {"no channels", [&] { Asset(audio).audioSamples(8000, 0); }, Kind::invalidRequest, "channels"},
      {"time without a timescale",
       [&] {
         Asset(video).frames({{1, 0}});
       },
       Kind::invalidRequest, "timescale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only MediaError is caught; an exception of another type leaves the loop, and the remaining
    // cases do not run.
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

TEST(MediaAsset, AFileCannotMakeTheReaderReachTheNetwork) {
  // A listener on the loopback address that a file name or a playlist
  // names: the reader must refuse both without connecting. Connections
  // are counted and closed at once, so a reader that does connect fails
  // quickly instead of waiting for an answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
  // for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/segment.ts";
  std::atomic<bool> done{false};
  std::atomic<int> connections{0};
  // Until the join below, the checks must be EXPECT, not ASSERT: an early return would destroy a
  // joinable thread and terminate the program.
  std::thread closer([&] {
    while (!done) {
      pollfd waiting{listener, POLLIN, 0};
      // The 20 ms limit lets the loop notice done soon. The listener is non-blocking, so accept
      // cannot hang if a connection vanishes after poll reports it.
      if (::poll(&waiting, 1, 20) > 0)
        if (const int connection = ::accept(listener, nullptr, nullptr); connection >= 0) {
          ++connections;
          ::close(connection);
        }
    }
  });

  Scratch scratch;
  const auto playlist = scratch / "list.m3u8";
  // The temporary stream closes at the end of this statement, so the playlist is fully written
  // before it is read.
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << url << "\n#EXT-X-ENDLIST\n";
  // A name is always a file name, never an address.
  EXPECT_THROW(Asset(url).duration(), MediaError);
  EXPECT_THROW(Asset(playlist).frames({{0, 1}}), MediaError);
  EXPECT_THROW(Asset(playlist).audioSamples(8000, 1), MediaError);

  done = true;
  // Joining first means the thread cannot poll a closed descriptor, and the count is final when
  // checked.
  closer.join();
  ::close(listener);
  EXPECT_EQ(connections, 0);
}

}  // namespace
