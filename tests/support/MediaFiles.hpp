// Small video and audio files written in the test through FFmpeg's own
// encoders and muxers, so the suites need no binary fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct VideoTrack {
  // An encoder the system's libavcodec has built in: "mpeg4", "ffv1", "mjpeg".
  std::string codec = "ffv1";
  int width = 16;
  int height = 16;
  int framesPerSecond = 10;
  // One frame per entry, each of one colour 0xRRGGBBAA.
  std::vector<std::uint32_t> colours;
  // Stored as the track's display matrix: frames are shown turned this
  // many degrees clockwise.
  int rotationDegrees = 0;
  // When present, the left half of every frame has this colour instead.
  std::optional<std::uint32_t> leftHalf = std::nullopt;
};

struct AudioTrack {
  // "pcm_s16le" or "pcm_f32le".
  std::string codec = "pcm_f32le";
  int sampleRate = 8000;
  int channels = 1;
  // Interleaved by channel.
  std::vector<float> samples;
};

// Writes a file with the given tracks, video first, in the container named
// by `format` ("avi", "nut", "matroska", "mp4", "wav"). Throws on failure.
void writeMediaFile(const std::filesystem::path& path, const std::string& format,
                    const std::optional<VideoTrack>& video, const std::vector<AudioTrack>& audios = {});

}  // namespace TestSupport
