// Reading the media of a user input: images to RGBA bitmaps, videos to
// assets, audio to float samples.
#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/input/UserInputMedia.hpp>

#include <images/ImageDecoding.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace LMCommon {

namespace {

// A picture file is read whole before decoding; one larger than this is not
// a picture worth reading (a 64-million-pixel PNG stored without compression
// is about 256 MB).
constexpr std::uintmax_t maxImageFileBytes = std::uintmax_t{1} << 30;

RGBAPixelBuffer loadImageFile(const std::filesystem::path& url) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(url, error);
  if (error || size > maxImageFileBytes) throw UserInputError::unableToLoad(url);
  std::ifstream file(url, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!file || !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw UserInputError::unableToLoad(url);
  try {
    images::Bitmap bitmap = images::decode(bytes);
    return {bitmap.width, bitmap.height, std::move(bitmap.rgba)};
  } catch (const images::DecodeError&) {
    throw UserInputError::unableToLoad(url);
  }
}

std::string shapeList(const arrays::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Values outside 0...255 are clamped and NaN becomes 0; in between, the
// fraction is dropped as a cast drops it.
std::uint8_t toByte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

RGBAPixelBuffer imageFromArray(const arrays::Array& array) {
  if (array.ndim() != 3)
    throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(array.ndim()));
  std::vector<float> values = array.toVector<float>();
  // The largest element; NaN wins, as it does in the array library's max.
  float largest = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (std::isnan(v)) {
      largest = v;
      break;
    }
    largest = std::max(largest, v);
  }
  if (largest <= 1.0f)
    for (float& v : values) v *= 255.0f;

  // Channels first when the first dimension is 3 or 4: read as (1, 2, 0).
  const arrays::Shape& shape = array.shape();
  const bool channelsFirst = shape[0] == 3 || shape[0] == 4;
  const arrays::Shape layout = channelsFirst ? arrays::Shape{shape[1], shape[2], shape[0]} : shape;
  const std::int64_t height = layout[0], width = layout[1], channels = layout[2];
  if (channels != 3 && channels != 4)
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " + shapeList(layout));

  RGBAPixelBuffer out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x)
      for (std::int64_t c = 0; c < 4; ++c) {
        std::uint8_t byte = 255;  // the opaque alpha added to three channels
        if (c < channels) {
          const std::int64_t at = channelsFirst ? (c * height + y) * width + x : (y * width + x) * channels + c;
          byte = toByte(values[static_cast<std::size_t>(at)]);
        }
        out.pixels[static_cast<std::size_t>((y * width + x) * 4 + c)] = byte;
      }
  return out;
}

}  // namespace

RGBAPixelBuffer UserInputImage::asCIImage() const {
  if (const auto* pixels = std::get_if<RGBAPixelBuffer>(&source)) return *pixels;
  if (const auto* url = std::get_if<std::filesystem::path>(&source)) return loadImageFile(*url);
  return imageFromArray(std::get<MediaArray>(source).array);
}

media::Asset UserInputVideo::asAVAsset() const {
  if (const auto* asset = std::get_if<media::Asset>(&source)) return *asset;
  if (const auto* url = std::get_if<std::filesystem::path>(&source)) return media::Asset(*url);
  throw VideoSourceError(
      "calling asAVAsset() on Video Input with VideoFames provided is unsupported and deprecated - please use "
      "MediaProcessing.asProcessedSequence() instead");
}

arrays::Array UserInputAudio::asMLXArray(const AudioProcessing& processing) const {
  if (const auto* array = std::get_if<MediaArray>(&source)) return array->array;
  const auto& url = std::get<std::filesystem::path>(source);
  try {
    return arrays::Array(media::Asset(url).audioSamples(processing.sampleRate, processing.channels));
  } catch (const media::MediaError& error) {
    if (error.kind() == media::MediaError::Kind::noAudioTrack) throw UserInputError::noAudioData(url);
    throw;
  }
}

std::uint32_t asAudioFormatID(AudioFormat) {
  return (std::uint32_t{'l'} << 24) | (std::uint32_t{'p'} << 16) | (std::uint32_t{'c'} << 8) | std::uint32_t{'m'};
}

}  // namespace LMCommon
