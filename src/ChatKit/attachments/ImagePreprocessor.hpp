// Prepares an attached picture for a vision model: its first image, turned
// upright by its Exif orientation, scaled down so that its longer side is at
// most 1568 pixels (never up), encoded as a JPEG at quality 0.9 without any
// APP1 segment (Exif and XMP metadata, the camera's location among them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ChatKit {

// The bytes of a picture file, opened for preparation.
class ImageSource {
 public:
  // Larger picture files are not read.
  static constexpr std::uintmax_t maxFileBytes = 256u << 20;
  // Throws OrvaneCore::UserFacingError::imageUnreadable when the file cannot
  // be read, is not a regular file, is larger than maxFileBytes or is empty.
  static ImageSource open(const std::filesystem::path& file);
  static ImageSource fromData(std::string bytes);

  const std::string& data() const { return data_; }

 private:
  explicit ImageSource(std::string data) : data_(std::move(data)) {}
  std::string data_;
};

struct PreparedImage {
  std::string jpeg;  // APP1 segments removed
  int width = 0;
  int height = 0;

  // "data:image/jpeg;base64," and the Base64 text of the JPEG, without line breaks.
  std::string dataURL() const;

  bool operator==(const PreparedImage&) const = default;
};

class ImagePreprocessor {
 public:
  static constexpr int maxPixelSize = 1568;
  static constexpr double jpegQuality = 0.9;
  // Pictures that one chat message may carry; the chat flow enforces it.
  static constexpr int maxImagesPerMessage = 4;

  // All throw OrvaneCore::UserFacingError::imageUnreadable when the picture
  // cannot be decoded (its size is checked against a pixel cap from its
  // header first), has no size, or cannot be encoded.
  static PreparedImage prepare(const std::filesystem::path& file);
  static PreparedImage prepare(std::string_view data);
  static PreparedImage prepare(const ImageSource& source);

  // JPEG bytes without their APP1 segments; anything that is not a JPEG with
  // a sound segment structure comes back unchanged.
  static std::string strippingAPP1(std::string_view jpeg);
};

}  // namespace ChatKit
