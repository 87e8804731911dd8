// Prepares an attached picture for a model: decodes PNG or JPEG, applies the
// picture's Exif orientation, scales it down so that its longer side is at
// most 1568 pixels (never up), and encodes it as a JPEG at quality 0.9 that
// carries no Exif or XMP segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ChatKit {

// The bytes of a picture file whose format has been recognised.
class ImageSource {
 public:
  enum class Format { png, jpeg };

  // Throws OrvaneCore::UserFacingError::imageUnreadable when the file cannot
  // be read or is neither PNG nor JPEG.
  static ImageSource open(const std::filesystem::path& file);
  static ImageSource fromData(std::string bytes);

  Format format() const { return format_; }
  const std::string& data() const { return data_; }

 private:
  ImageSource(Format format, std::string data) : format_(format), data_(std::move(data)) {}
  Format format_;
  std::string data_;
};

struct PreparedImage {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

class ImagePreprocessor {
 public:
  static constexpr int maxLongSide = 1568;
  static constexpr int jpegQuality = 90;
  // The most pixels decoded at once; larger pictures are refused rather than
  // risk the memory of the whole application.
  static constexpr std::int64_t maxDecodedPixels = 64'000'000;

  // Throws OrvaneCore::UserFacingError::imageUnreadable when the picture
  // cannot be decoded, has no positive size, is too large, or cannot be encoded.
  static PreparedImage prepare(const ImageSource& source);
};

}  // namespace ChatKit
