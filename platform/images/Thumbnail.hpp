// A picture file turned upright by its Exif orientation and scaled down to a
// longest side, in one step that never holds more than it must: a JPEG is
// decoded at a reduced scale where that still reaches the size, and a picture
// is never enlarged.
#pragma once

#include <cstdint>
#include <span>

#include <images/ImageDecoding.hpp>

namespace images {

// The Exif orientation (1 to 8) that a JPEG's APP1 segment or a PNG's eXIf
// chunk declares; 1 when there is none or it is unreadable.
int exifOrientation(std::span<const std::uint8_t> bytes);

// The pixels turned as the orientation says (2 to 8; 1 leaves them as stored).
Bitmap oriented(Bitmap bitmap, int orientation);

// Area-averaged reduction so that the longer side is at most `maxLongSide`;
// the other side keeps the proportion, rounded, at least 1. Smaller bitmaps
// come back unchanged.
Bitmap scaledDown(Bitmap bitmap, std::int64_t maxLongSide);

// Decodes, turns upright and scales down. Throws DecodeError.
Bitmap thumbnail(std::span<const std::uint8_t> bytes, std::int64_t maxLongSide,
                 std::int64_t maxPixels = defaultMaxPixels);

}  // namespace images
