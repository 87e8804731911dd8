// Decodes picture files held in memory (PNG, JPEG, WebP, and the first frame
// of a GIF) into 8-bit RGBA pixels.
// The size is read from the file's header and checked against a pixel cap
// before any pixel is decoded, so a small file that expands into a huge bitmap
// (a decompression bomb) is refused without allocating it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace images {

// 8-bit RGBA in sRGB, rows top to bottom, width * 4 bytes a row.
struct Bitmap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class DecodeError : public std::runtime_error {
 public:
  enum class Kind {
    // Not a PNG, JPEG, WebP or GIF file, or damaged beyond decoding.
    unreadable,
    // Width times height is more than the cap; width() and height() say how large.
    tooLarge,
  };

  static DecodeError unreadable(const std::string& reason) { return DecodeError(Kind::unreadable, reason, 0, 0); }
  static DecodeError tooLarge(std::int64_t width, std::int64_t height, std::int64_t maxPixels);

  Kind kind() const { return kind_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

 private:
  DecodeError(Kind kind, const std::string& message, std::int64_t width, std::int64_t height)
      : std::runtime_error(message), kind_(kind), width_(width), height_(height) {}

  Kind kind_;
  std::int64_t width_;
  std::int64_t height_;
};

// 64 million pixels: a 256 MB bitmap, above the largest camera photos.
inline constexpr std::int64_t defaultMaxPixels = 64'000'000;

// Throws DecodeError; a file that ends before its last pixel is unreadable,
// whatever its format. Transparent PNG, WebP and GIF areas keep their alpha;
// JPEG pixels are opaque. A GIF gives its first frame on its logical screen. Exif orientation is not applied: the pixels are as stored.
Bitmap decode(std::span<const std::uint8_t> bytes, std::int64_t maxPixels = defaultMaxPixels);

// As decode(), but a JPEG may come out smaller: at the smallest of libjpeg's
// 1/8, 1/4 and 1/2 scales whose longer side still reaches `targetLongSide`.
// The pixel cap applies to the size in the header.
Bitmap decodeForSize(std::span<const std::uint8_t> bytes, std::int64_t targetLongSide,
                     std::int64_t maxPixels = defaultMaxPixels);

// For pictures that will be brought into an area of at most `targetPixels`:
// as decode(), but a larger picture comes out smaller, never below
// `targetPixels` pixels. A JPEG is decoded at the smallest of libjpeg's
// scales that keeps that many; then any picture is reduced by the largest
// whole factor that does (see reduced). No target (0) decodes in full. The
// pixel cap applies to the size in the header.
Bitmap decodeForArea(std::span<const std::uint8_t> bytes, std::int64_t targetPixels,
                     std::int64_t maxPixels = defaultMaxPixels);

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The size the file's header states, read without decoding any pixel.
// Throws DecodeError (unreadable) as decode() does for what it cannot read.
Size readSize(std::span<const std::uint8_t> bytes);

// The bytes decodeForArea holds at most while decoding this file: its
// pixels at the size it decodes them at (before any reduction). Throws as
// readSize.
std::int64_t decodingBytes(std::span<const std::uint8_t> bytes, std::int64_t targetPixels);

// Every `factor` x `factor` block becomes one pixel: the colour averaged
// weighted by alpha, and the alpha averaged. Rows and columns past the last
// whole block are dropped. A factor below 2 gives the bitmap unchanged.
Bitmap reduced(const Bitmap& bitmap, std::int64_t factor);

}  // namespace images
