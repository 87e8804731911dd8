/*
 * Makes small upright pictures out of picture files. The orientation is read from the Exif block
 * of the file bytes, found by walking JPEG segments or PNG chunks, because the decoded bitmap no
 * longer carries it. thumbnail() then decodes, turns the pixels and shrinks them by area averaging
 * in two passes, using weights worked out by spans(). Missing or malformed Exif data is not an
 * error: the orientation falls back to 1, which leaves the pixels as they are.
 */
#include <images/Thumbnail.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace images {

namespace {

// The orientation tag of a TIFF structure (the body of an Exif block).
int tiffOrientation(const std::uint8_t* tiff, std::size_t size) {
  if (size < 8) return 1;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    // Neither reader checks bounds; each call below is preceded by a size check that covers it.
    return little ? (tiff[at] | tiff[at + 1] << 8) : (tiff[at] << 8 | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  };
  const std::size_t directory = u32(4);
  // Subtracting after the first comparison cannot wrap, whatever offset the file states.
  if (directory > size || size - directory < 2) return 1;
  const std::size_t count = u16(directory);
  for (std::size_t i = 0; i < count; ++i) {
    // A two-byte count precedes the entries of 12 bytes each: tag at 0, type at 2, count at 4,
    // value at 8. A 16-bit value sits in the first two bytes of its field in either byte order, so
    // u16 reads it correctly.
    const std::size_t entry = directory + 2 + i * 12;
    if (entry + 12 > size) break;
    if (u16(entry) == 0x0112) {
      const int value = static_cast<int>(u16(entry + 8));
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

int jpegOrientation(std::span<const std::uint8_t> bytes) {
  // Skips the two-byte start marker.
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    const std::uint8_t marker = bytes[at + 1];
    // Compressed data follows the start of scan (0xDA), where segments can no longer be walked;
    // 0xD9 ends the image.
    if (marker == 0xDA || marker == 0xD9) break;
    // The length counts its own two bytes but not the marker, hence the minimum of 2. A segment at
    // offset 2 with length 16 has 14 bytes of body and is followed by the next one at 20.
    const std::size_t length = static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    if (length < 2 || at + 2 + length > bytes.size()) break;
    const std::uint8_t* body = bytes.data() + at + 4;
    const std::size_t bodySize = length - 2;
    // Other metadata uses the same marker, so the Exif prefix decides; a segment without it is
    // passed over.
    if (marker == 0xE1 && bodySize >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0)
      return tiffOrientation(body + 6, bodySize - 6);
    at += 2 + length;
  }
  return 1;
}

int pngOrientation(std::span<const std::uint8_t> bytes) {
  std::size_t at = 8;
  // A chunk has 12 bytes besides its data: length, type and checksum, four each. The loop
  // condition also keeps the subtraction in the length check from wrapping.
  while (at + 12 <= bytes.size()) {
    const std::size_t length = bigEndian32(bytes.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (length > bytes.size() - at - 12) break;
    if (type == "eXIf") return tiffOrientation(bytes.data() + at + 8, length);
    if (type == "IDAT" || type == "IEND") break;
    at += 12 + length;
  }
  return 1;
}

// One output sample's share of the input: a span of samples and their weights.
struct Span {
  std::int64_t first = 0;
  std::vector<float> weights;
};

// Each output sample covers from/to input samples, and those at its edges count by the part
// covered. From 5 to 2 the share is 2.5: the first output takes samples 0 to 2 with weights 0.4,
// 0.4, 0.2 and the second 2 to 4 with 0.2, 0.4, 0.4. The weights add up to 1, which keeps
// brightness unchanged.
std::vector<Span> spans(std::int64_t from, std::int64_t to) {
  std::vector<Span> result(static_cast<std::size_t>(to));
  const double scale = static_cast<double>(from) / static_cast<double>(to);
  for (std::int64_t i = 0; i < to; ++i) {
    const double low = static_cast<double>(i) * scale, high = static_cast<double>(i + 1) * scale;
    Span& span = result[static_cast<std::size_t>(i)];
    span.first = static_cast<std::int64_t>(std::floor(low));
    // The limit matters when rounding puts `high` slightly above `from`, which would otherwise add
    // a sample past the end.
    const std::int64_t last = std::min(from - 1, static_cast<std::int64_t>(std::ceil(high)) - 1);
    for (std::int64_t k = span.first; k <= last; ++k) {
      const double weight =
          std::min<double>(high, static_cast<double>(k + 1)) - std::max<double>(low, static_cast<double>(k));
      span.weights.push_back(static_cast<float>(weight / scale));
    }
  }
  return result;
}

}  // namespace

int exifOrientation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return jpegOrientation(bytes);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return pngOrientation(bytes);
  return 1;
}

Bitmap oriented(Bitmap in, int orientation) {
  if (orientation <= 1 || orientation > 8) return in;
  // Orientations 5 to 8 exchange rows and columns, so the output takes the other side as its
  // width.
  const bool swap = orientation >= 5;
  Bitmap out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.rgba.resize(in.rgba.size());
  const std::int64_t w = in.width, h = in.height;
  for (std::int64_t y = 0; y < out.height; ++y)
    for (std::int64_t x = 0; x < out.width; ++x) {
      // Maps each output pixel back to its stored one. For a 4 x 3 picture with orientation 6 the
      // output is 3 x 4, and its top left pixel comes from column 0, row 2, the stored bottom
      // left: a quarter turn clockwise.
      std::int64_t sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.rgba[static_cast<std::size_t>((y * out.width + x) * 4)],
                  &in.rgba[static_cast<std::size_t>((sy * w + sx) * 4)], 4);
    }
  return out;
}

Bitmap scaledDown(Bitmap in, std::int64_t maxLongSide) {
  const std::int64_t longSide = std::max(in.width, in.height);
  if (maxLongSide <= 0 || longSide <= maxLongSide) return in;
  const double scale = static_cast<double>(maxLongSide) / static_cast<double>(longSide);
  // The minimum of 1 keeps very long pictures from vanishing: 10000 x 10 brought to 256 would
  // round to a height of 0.
  const std::int64_t width = std::max<std::int64_t>(1, std::llround(static_cast<double>(in.width) * scale));
  const std::int64_t height = std::max<std::int64_t>(1, std::llround(static_cast<double>(in.height) * scale));
  const auto xs = spans(in.width, width);
  const auto ys = spans(in.height, height);
  // Columns first, into floats, then rows.
  std::vector<float> narrow(static_cast<std::size_t>(width * in.height * 4));
  for (std::int64_t y = 0; y < in.height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      const Span& span = xs[static_cast<std::size_t>(x)];
      // Adds onto the zeros the vector starts with. Fractions are kept until the second pass, so
      // rounding happens once.
      float* sum = &narrow[static_cast<std::size_t>((y * width + x) * 4)];
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const std::uint8_t* p =
            &in.rgba[static_cast<std::size_t>((y * in.width + span.first + static_cast<std::int64_t>(k)) * 4)];
        for (int c = 0; c < 4; ++c) sum[c] += span.weights[k] * p[c];
      }
    }
  Bitmap out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  for (std::int64_t y = 0; y < height; ++y) {
    const Span& span = ys[static_cast<std::size_t>(y)];
    for (std::int64_t x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < span.weights.size(); ++k)
          sum += span.weights[k] *
                 narrow[static_cast<std::size_t>(((span.first + static_cast<std::int64_t>(k)) * width + x) * 4 + c)];
        out.rgba[static_cast<std::size_t>((y * width + x) * 4 + c)] =
            static_cast<std::uint8_t>(std::clamp<long>(std::lround(sum), 0L, 255L));
      }
  }
  return out;
}

Bitmap thumbnail(std::span<const std::uint8_t> bytes, std::int64_t maxLongSide, std::int64_t maxPixels) {
  const int orientation = exifOrientation(bytes);
  // Turning does not change the longer side, so the same limit serves before and after it. A 4000
  // x 3000 JPEG with orientation 6 and a limit of 256 is decoded at 1/8 as 500 x 375, turned to
  // 375 x 500 and scaled to 192 x 256.
  return scaledDown(oriented(decodeForSize(bytes, maxLongSide, maxPixels), orientation), maxLongSide);
}

}  // namespace images
