// Picture decoding: PNG, JPEG, WebP and GIF into RGBA, damaged and foreign files refused,
// and the pixel cap checked from the header before anything is allocated.
#include <images/ImageDecoding.hpp>
#include <images/Thumbnail.hpp>

#include "support/PictureFiles.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

using images::DecodeError;
using TestSupport::pngBomb;
using TestSupport::pngFile;

namespace {

// Encodes a single-colour JPEG in memory by writing the same row for each scanline. JPEG is lossy
// even at quality 95, so callers compare colours with a tolerance.
std::vector<std::uint8_t> jpegFile(int width, int height, std::array<std::uint8_t, 3> rgb) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  // The error manager has to be in place before jpeg_create_compress, which can itself report
  // errors.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer and may replace it as the output grows. The pointer and size are
  // final only after jpeg_finish_compress, so nothing reads them earlier.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also reset the quality, so
  // the quality is set afterwards.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row;
  for (int x = 0; x < width; ++x) row.insert(row.end(), rgb.begin(), rgb.end());
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The memory destination's buffer outlives jpeg_destroy_compress and belongs to the caller, so
  // it is copied and then released with free.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Encodes tightly packed RGBA, with a stride of width * 4 bytes. Lossless WebP keeps alpha
// exactly, but the encoder may change the colour of fully transparent pixels, so tests should not
// compare those colours.
std::vector<std::uint8_t> webpFile(int width, int height, const std::vector<std::uint8_t>& rgba) {
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output);
  std::vector<std::uint8_t> out(output, output + size);
  WebPFree(output);
  return out;
}

// A WebP file whose extended header claims a canvas of width x height.
std::vector<std::uint8_t> webpCanvasClaim(std::uint32_t width, std::uint32_t height) {
  // Splits a value into three bytes, lowest first: 99999 is 0x01869F and becomes 9F 86 01.
  auto le24 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16)};
  };
  // The RIFF size of 22 covers "WEBP" (4), the chunk header (8) and its payload (10). The payload
  // starts with the four zero bytes here, and the two 3-byte dimensions added below complete it.
  // No picture data follows.
  std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P',
                                    'V', 'P', '8', 'X', 10, 0, 0, 0, 0,   0,   0,   0};
  // The format stores each canvas side minus one, so neither argument may be 0.
  for (auto part : {le24(width - 1), le24(height - 1)}) file.insert(file.end(), part.begin(), part.end());
  return file;
}

// A GIF whose one frame (at `left`, `top`) uses colour 1 of {black, the given
// colour, ...} everywhere but index 0, which is transparent.
std::vector<std::uint8_t> gifFile(int screenWidth, int screenHeight, int left, int top, int width, int height,
                                  std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> out;
  int error = 0;
  // giflib hands &out back to the callback as UserData. The callback must return the number of
  // bytes it took, because giflib treats another count as a failed write.
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* bytes, int size) {
        auto* sink = static_cast<std::vector<std::uint8_t>*>(g->UserData);
        sink->insert(sink->end(), bytes, bytes + size);
        return size;
      },
      &error);
  // The version goes out with the screen descriptor, so it is chosen before that call.
  // Transparency needs the GIF89a form.
  EGifSetGifVersion(gif, true);
  GifColorType colours[2] = {{0, 0, 0}, {rgb[0], rgb[1], rgb[2]}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, screenWidth, screenHeight, 1, 0, map);
  // The first byte sets the transparency flag, the middle two are the delay, and the last is the
  // transparent index. The extension applies to the image that follows it, so it is written before
  // the image descriptor.
  const GifByteType control[4] = {1, 0, 0, 0};  // transparent colour 0
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  EGifPutImageDesc(gif, left, top, width, height, false, nullptr);
  // The same line is written for each row, so index 0 at its start makes the frame's whole left
  // column transparent. The width must be at least 1.
  std::vector<GifPixelType> line(static_cast<std::size_t>(width), 1);
  line[0] = 0;
  for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width);
  // Closing writes the GIF trailer through the callback, so `out` is complete only after this
  // call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Returns the kind of a DecodeError so that callers can compare it. If decoding succeeds, the
// failure is recorded before the placeholder kind is returned, so a caller that expects
// `unreadable` still fails. Other exception types pass through.
DecodeError::Kind failureKind(const std::vector<std::uint8_t>& bytes, std::int64_t maxPixels) {
  try {
    images::decode(bytes, maxPixels);
  } catch (const DecodeError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "decoded";
  return DecodeError::Kind::unreadable;
}

}  // namespace

TEST(ImageDecoding, PNGKeepsEveryPixelAndItsAlpha) {
  // The third pixel is blue with alpha 0 and others have partial alpha. The exact comparison below
  // would fail if the decoder premultiplied colours or cleared hidden ones.
  const std::vector<std::uint8_t> pixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,  255, 0,
                                            10,  20, 30, 255, 40, 50,  60, 70,  80, 90, 100, 110};
  const auto bitmap = images::decode(pngFile(3, 2, pixels));
  EXPECT_EQ(bitmap.width, 3);
  EXPECT_EQ(bitmap.height, 2);
  EXPECT_EQ(bitmap.rgba, pixels);
}

TEST(ImageDecoding, JPEGBecomesOpaqueRGBA) {
  const auto bitmap = images::decode(jpegFile(16, 8, {200, 40, 90}));
  ASSERT_EQ(bitmap.width, 16);
  ASSERT_EQ(bitmap.height, 8);
  // This has to be an ASSERT: the loop reads four bytes at a time and relies on the size being a
  // multiple of four.
  ASSERT_EQ(bitmap.rgba.size(), 16u * 8 * 4);
  for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4) {
    EXPECT_NEAR(bitmap.rgba[i], 200, 4);
    EXPECT_NEAR(bitmap.rgba[i + 1], 40, 4);
    EXPECT_NEAR(bitmap.rgba[i + 2], 90, 4);
    EXPECT_EQ(bitmap.rgba[i + 3], 255);
  }
}

TEST(ImageDecoding, ForeignAndDamagedFilesAreUnreadable) {
  auto png = pngFile(8, 8);
  auto truncatedPng = std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  auto jpeg = jpegFile(8, 8, {1, 2, 3});
  // Four bytes hold the start marker and the next marker code, but no dimensions.
  auto jpegHeaderOnly = std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 4);
  // Past its header, but short of its last rows: libjpeg would fill them in.
  auto bigJpeg = jpegFile(64, 64, {10, 200, 30});
  auto truncatedJpeg = std::vector<std::uint8_t>(bigJpeg.begin(), bigJpeg.end() - 60);
  const std::string gif = "GIF89a\x01\x00\x01\x00";
  const std::vector<std::vector<std::uint8_t>> files = {
      {}, {'h', 'e', 'l', 'l', 'o'}, {gif.begin(), gif.end()}, truncatedPng, jpegHeaderOnly, truncatedJpeg};
  // Each file goes through both entry points, since decodeForArea must refuse bad input even when
  // it is asked for a reduced picture.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failureKind(files[i], images::defaultMaxPixels), DecodeError::Kind::unreadable);
    EXPECT_THROW(images::decodeForArea(files[i], 16), DecodeError);
  }
}

TEST(ImageDecoding, ThePixelCapIsInclusiveAndReadFromTheHeader) {
  // 8 x 4 is 32 pixels, so a cap of 32 accepts these pictures and a cap of 31 refuses them.
  const auto png = pngFile(8, 4);
  const auto jpeg = jpegFile(8, 4, {9, 9, 9});
  EXPECT_EQ(images::decode(png, 32).width, 8);
  EXPECT_EQ(images::decode(jpeg, 32).width, 8);
  EXPECT_EQ(failureKind(png, 31), DecodeError::Kind::tooLarge);
  EXPECT_EQ(failureKind(jpeg, 31), DecodeError::Kind::tooLarge);

  try {
    // The claimed 100000 x 100000 is 10,000,000,000 pixels, which as RGBA would take 40 GB. The
    // error must carry the claimed size so that callers can report it.
    images::decode(pngBomb());
    FAIL() << "decoded";
  } catch (const DecodeError& error) {
    EXPECT_EQ(error.kind(), DecodeError::Kind::tooLarge);
    EXPECT_EQ(error.width(), 100000);
    EXPECT_EQ(error.height(), 100000);
    EXPECT_STREQ(error.what(),
                 "picture of 100000 x 100000 pixels is larger than the 64000000 pixels that can be decoded");
  }
}

TEST(ImageDecoding, APictureForABoundedAreaComesOutSmallerButNeverBelowIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    // The result must keep at least this many pixels; 0 asks for no reduction.
    std::int64_t targetPixels;
    std::int64_t width, height;  // what comes out
  };
  const Case cases[] = {
      // 40 x 20 divided by 4 still holds 50 pixels; by 5 it would not.
      {"a PNG reduced by a whole factor", pngFile(40, 20), 50, 10, 5},
      // libjpeg's quarter scale keeps 256 pixels, its eighth would not.
      {"a JPEG decoded at a smaller scale", jpegFile(64, 64, {200, 40, 90}), 256, 16, 16},
      {"a picture already within the area", pngFile(8, 8), 64, 8, 8},
      {"no target", pngFile(40, 20), 0, 40, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // readSize must agree with a full decode, because the byte bound below is computed from it.
    const auto size = images::readSize(c.file);
    EXPECT_EQ(images::decode(c.file).width, size.width);
    const auto bitmap = images::decodeForArea(c.file, c.targetPixels);
    EXPECT_EQ(bitmap.width, c.width);
    EXPECT_EQ(bitmap.height, c.height);
    // The estimate may not exceed a full-size RGBA bitmap, whatever the target.
    EXPECT_LE(images::decodingBytes(c.file, c.targetPixels), size.width * size.height * 4);
  }
  // A JPEG is scaled while it is decoded, so the estimate is 1024 bytes for the 16 x 16 result,
  // not 16384 for the full 64 x 64.
  EXPECT_EQ(images::decodingBytes(jpegFile(64, 64, {1, 2, 3}), 256), 16 * 16 * 4);
  EXPECT_THROW(images::readSize(std::vector<std::uint8_t>{'h', 'i'}), DecodeError);

  // Each block's colour is weighted by its alpha: a transparent pixel lends
  // no colour, and the block keeps the mean alpha.
  images::Bitmap block{2, 2, {255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0}};
  // Two opaque red pixels and two transparent blue ones give pure red. The mean alpha is 510 / 4 =
  // 127.5, which rounds up to 128.
  const auto one = images::reduced(block, 2);
  ASSERT_EQ(one.width, 1);
  EXPECT_EQ(one.rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST(ImageDecoding, WebPAndTheFirstGIFFrameDecodeWithTheirTransparency) {
  const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 0, 1, 2, 3, 255, 40, 50, 60, 200};
  const auto webp = images::decode(webpFile(2, 2, pixels));
  EXPECT_EQ(webp.width, 2);
  EXPECT_EQ(webp.height, 2);
  // Alpha is byte 4 * pixel + 3, so 7 belongs to the second pixel and 15 to the fourth. The
  // transparent pixel's colour is left unchecked because the encoder may alter it.
  EXPECT_EQ(webp.rgba[0], 255);
  EXPECT_EQ(webp.rgba[7], 0);     // a transparent pixel stays transparent
  EXPECT_EQ(webp.rgba[15], 200);  // lossless keeps partial alpha
  EXPECT_EQ(failureKind(webpFile(2, 2, pixels), 3), DecodeError::Kind::tooLarge);

  // A 4 x 3 screen with a 2 x 2 frame at (1, 1); its first column is the
  // transparent colour, and the rest of the screen is uncovered.
  const auto gif = images::decode(gifFile(4, 3, 1, 1, 2, 2, {10, 200, 30}));
  // The lambda below computes offsets for rows of exactly four pixels, so a wrong size has to stop
  // the test here.
  ASSERT_EQ(gif.width, 4);
  ASSERT_EQ(gif.height, 3);
  auto at = [&](int x, int y) {
    const auto* p = gif.rgba.data() + (y * 4 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // (2, 1) is the frame's second column and shows its colour. (1, 1) is the transparent first
  // column, and (0, 0) lies outside the frame.
  EXPECT_EQ(at(2, 1), (std::vector<int>{10, 200, 30, 255}));
  EXPECT_EQ(at(1, 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));
  // A 4 x 3 screen has 12 pixels, one over the cap.
  EXPECT_EQ(failureKind(gifFile(4, 3, 0, 0, 4, 3, {1, 2, 3}), 11), DecodeError::Kind::tooLarge);
}

TEST(ImageDecoding, AWebPClaimingAHugeCanvasIsRefusedFromItsHeader) {
  try {
    // The file has no picture data, so `tooLarge` can only come from the claimed canvas.
    images::decode(webpCanvasClaim(100000, 100000));
    FAIL() << "decoded";
  } catch (const DecodeError& error) {
    EXPECT_EQ(error.kind(), DecodeError::Kind::tooLarge);
    EXPECT_EQ(error.width(), 100000);
    EXPECT_EQ(error.height(), 100000);
  }
  // A damaged WebP is unreadable, not a crash.
  auto webp = webpFile(2, 2, std::vector<std::uint8_t>(16, 7));
  webp.resize(webp.size() / 2);
  EXPECT_EQ(failureKind(webp, images::defaultMaxPixels), DecodeError::Kind::unreadable);
}

TEST(ImageThumbnail, EveryExifOrientationStandsThePictureUpright) {
  // An upright 3 × 2 picture of distinct pixels, and how each orientation stores it.
  const images::Bitmap upright{
      3, 2, {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255, 4, 0, 0, 255, 5, 0, 0, 255}};
  // The inverse of each orientation's turn gives the stored pixels.
  const int inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // Orientations 5 to 8 swap the sides, so `stored` is then 2 x 3 and the second call must swap
    // them back.
    const auto stored = images::oriented(upright, inverse[orientation]);
    const auto back = images::oriented(stored, orientation);
    EXPECT_EQ(back.width, 3) << orientation;
    EXPECT_EQ(back.rgba, upright.rgba) << orientation;
  }
  EXPECT_EQ(images::oriented(upright, 6).width, 2);
  // Orientation 6 turns clockwise: the stored bottom-left pixel comes to the top left.
  EXPECT_EQ(images::oriented(upright, 6).rgba[0], 3);
}

TEST(ImageThumbnail, JPEGScaledWhileDecodedAndNeverEnlarged) {
  const auto jpeg = jpegFile(2000, 1000, {10, 200, 30});
  // An eighth would give 250, short of 400, so the quarter is the smallest scale that is enough.
  // For 1200 even the half, 1000, is too small, so the picture stays at full size.
  EXPECT_EQ(images::decodeForSize(jpeg, 400).width, 500);  // 1/4 still reaches 400
  EXPECT_EQ(images::decodeForSize(jpeg, 1200).width, 2000);
  const auto thumb = images::thumbnail(jpeg, 400);
  // Unlike decodeForSize, which may stop at 500, the thumbnail has exactly the requested width and
  // keeps the 2:1 shape.
  EXPECT_EQ(thumb.width, 400);
  EXPECT_EQ(thumb.height, 200);
  EXPECT_NEAR(thumb.rgba[0], 10, 6);
  // A picture already smaller than the requested size keeps its own width.
  EXPECT_EQ(images::thumbnail(pngFile(30, 20), 400).width, 30);
  EXPECT_THROW(images::thumbnail(pngBomb(), 400), DecodeError);
}
