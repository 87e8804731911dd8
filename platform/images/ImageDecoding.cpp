/*
 * Turns picture bytes into RGBA bitmaps, or just their size, by handing them to libpng, libjpeg,
 * libwebp or giflib according to the signature they start with. Each decoder reads the dimensions
 * first, refuses zero or too many pixels, and then allocates the bitmap and fills it; failures of
 * the libraries come out as DecodeError. JPEG takes a path of its own, because libjpeg can scale
 * while decoding and reports errors by a jump instead of a return value. The scale choice is made
 * in decodeJpegInto() and again in decodingBytes(), and the two must stay in step for the memory
 * estimate to hold.
 */
#include <images/ImageDecoding.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <gif_lib.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace images {

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, const char* magic, std::size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
}

// Divides instead of multiplying, so that huge dimensions cannot overflow. With a cap of
// 64,000,000 and a width of 10,000 the quotient is 6,400: a height of 6,400 passes and 6,401 is
// too many. A width of 0 gives false, so callers check for empty pictures separately.
bool tooMany(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  return width > 0 && height > maxPixels / width;
}

// The least a smaller decoding must keep: a longer side, or an area.
struct Target {
  // In both fields 0 means no demand.
  std::int64_t longSide = 0;
  std::int64_t pixels = 0;
};

// A side that was divided down to 0 never reaches a target, even an empty one; this is what ends
// the loop in reductionFactor().
bool reaches(std::int64_t width, std::int64_t height, const Target& target) {
  if (width < 1 || height < 1) return false;
  if (target.longSide > 0 && std::max(width, height) < target.longSide) return false;
  return target.pixels <= 0 || width * height >= target.pixels;
}

// The largest whole factor the picture can be divided by and still hold
// `pixels` pixels (1 when it cannot be divided).
std::int64_t reductionFactor(std::int64_t width, std::int64_t height, std::int64_t pixels) {
  // The area shrinks as the factor grows, so the first factor that fails ends the search. For 4000
  // x 3000 and 1,000,000 pixels, factor 3 leaves 1333 x 1000 = 1,333,000 and factor 4 only 1000 x
  // 750 = 750,000, so the result is 3.
  std::int64_t factor = 1;
  while (reaches(width / (factor + 1), height / (factor + 1), {0, pixels})) ++factor;
  return factor;
}

Bitmap decodePng(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  png_image image;
  // libpng wants the struct zeroed and its version set before the first call, and refuses a
  // version it does not know.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw DecodeError::unreadable(std::string("damaged PNG: ") + image.message);
  const std::int64_t width = image.width, height = image.height;
  if (width == 0 || height == 0) {
    // Between a successful begin and the finish, `image` owns libpng's read state, so each early
    // exit here has to free it.
    png_image_free(&image);
    throw DecodeError::unreadable("PNG without pixels");
  }
  if (tooMany(width, height, maxPixels)) {
    png_image_free(&image);
    throw DecodeError::tooLarge(width, height, maxPixels);
  }
  // The begin call stored the file's own format here; overwriting it makes libpng convert palette,
  // grey and 16-bit pictures to 8-bit RGBA. It must come before PNG_IMAGE_SIZE, which computes the
  // buffer size from this field.
  image.format = PNG_FORMAT_RGBA;
  Bitmap out{width, height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, as Bitmap requires. On success libpng releases
  // its read state itself.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw DecodeError::unreadable("damaged PNG: " + message);
  }
  return out;
}

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the setjmp of the running call. A file that ends early is only
// warned about (the missing part is filled in): the warning is remembered so
// that such a file is refused, as a truncated PNG, WebP or GIF is.
struct JpegError {
  // Must stay the first member: the callbacks get a pointer to the manager and cast it back to the
  // whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated = false;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Takes the place of libjpeg's own handler, so nothing is printed. Negative levels are warnings
// and the others trace messages; of the warnings, just the two that tell of missing data count,
// and decoding goes on after the rest.
void jpegWarning(j_common_ptr info, int level) {
  const int code = info->err->msg_code;
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER))
    reinterpret_cast<JpegError*>(info->err)->truncated = true;
}

// Results are returned as values so that decodeJpeg() and readSize() can throw from their own
// frames, outside the one that holds the setjmp.
enum class JpegResult { decoded, unreadable, tooLarge };

// Writes into `out` and `width`/`height`, declared by the caller, so that no
// object with a destructor lives in this frame across the setjmp. Without
// `out` only the header is read.
JpegResult decodeJpegInto(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, const Target& target,
                          Bitmap* out, std::int64_t& width, std::int64_t& height) {
  jpeg_decompress_struct info;
  JpegError error;
  // The handlers have to be in place before any other libjpeg call, since each of those may report
  // an error through them.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegErrorExit;
  error.manager.emit_message = jpegWarning;
  // Returns 0 when first reached; a libjpeg error in the calls below comes back here with 1, and
  // the decompressor is released on this path too.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return JpegResult::unreadable;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Stored before the checks, because the caller puts these numbers into its tooLarge error.
  width = info.image_width;
  height = info.image_height;
  if (width == 0 || height == 0) {
    jpeg_destroy_decompress(&info);
    return JpegResult::unreadable;
  }
  if (tooMany(width, height, maxPixels)) {
    jpeg_destroy_decompress(&info);
    return JpegResult::tooLarge;
  }
  if (!out) {
    jpeg_destroy_decompress(&info);
    return JpegResult::decoded;
  }
  // libjpeg scales while it decodes: take the smallest of 1/8, 1/4 and 1/2
  // whose longer side (or area) still reaches the target, so a large photo
  // never sits in memory at its full size.
  if (target.longSide > 0 || target.pixels > 0) {
    // Tries 8, 4, 2 and falls back to 1, the full size. A 4000 x 3000 photo with a long side of
    // 1000 wanted fails at 8 (500) and passes at 4 (1000), so it is decoded as 1000 x 750.
    unsigned denominator = 8;
    while (denominator > 1 && !reaches(width / denominator, height / denominator, target)) denominator /= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
  }
  // An extension of libjpeg-turbo that writes four bytes a pixel with alpha 255. Reading the
  // header sets a default colour space, so this has to come after it and before the start of
  // decompression.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  // The output size is known once decompression has started. libjpeg rounds scaled sides up: a
  // width of 4001 at 1/8 gives 501, while the test above counted 500, so the result is never
  // smaller than what was tested.
  out->width = info.output_width;
  out->height = info.output_height;
  out->rgba.resize(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * 4);
  // jpeg_read_scanlines() advances output_scanline, which both ends the loop and places the next
  // row in the buffer.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgba.data() + static_cast<std::size_t>(info.output_scanline) * out->width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Known only now, as the warning can come with the last rows; by then `out` is filled, but
  // decodeJpeg() throws instead of returning it.
  return error.truncated ? JpegResult::unreadable : JpegResult::decoded;
}

Bitmap decodeJpeg(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, const Target& target = {}) {
  Bitmap out;
  std::int64_t width = 0, height = 0;
  switch (decodeJpegInto(bytes, maxPixels, target, &out, width, height)) {
    case JpegResult::decoded: return out;
    case JpegResult::tooLarge: throw DecodeError::tooLarge(width, height, maxPixels);
    case JpegResult::unreadable: break;
  }
  throw DecodeError::unreadable("damaged JPEG");
}

// Needs three readable bytes at `p`; the callers make sure of them by checking for at least 30
// bytes.
std::uint32_t littleEndian24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16;
}

Bitmap decodeWebp(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  // An extended file states its canvas (up to 2^24 a side) in its first
  // chunk; check that before the library looks at anything else.
  if (bytes.size() >= 30 && std::memcmp(bytes.data() + 12, "VP8X", 4) == 0) {
    // The payload of the VP8X chunk starts at byte 20, after the 12-byte RIFF header and 8 bytes
    // of chunk header. Four bytes of flags come first, then width and height in three bytes each,
    // stored less one: a stored 799 means 800.
    const std::int64_t width = std::int64_t{littleEndian24(bytes.data() + 24)} + 1;
    const std::int64_t height = std::int64_t{littleEndian24(bytes.data() + 27)} + 1;
    if (tooMany(width, height, maxPixels)) throw DecodeError::tooLarge(width, height, maxPixels);
  }
  // Files without a VP8X chunk have not been measured yet, so the cap is applied again to the size
  // the library reports.
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    throw DecodeError::unreadable("damaged WebP file");
  const std::int64_t width = features.width, height = features.height;
  if (width <= 0 || height <= 0) throw DecodeError::unreadable("WebP without pixels");
  if (tooMany(width, height, maxPixels)) throw DecodeError::tooLarge(width, height, maxPixels);
  Bitmap out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  // An animated file is not decoded by this call; its first frame would need
  // the demuxer, and chat pictures are still images.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), static_cast<int>(width * 4)))
    throw DecodeError::unreadable(features.has_animation ? "animated WebP files are not supported"
                                                         : "damaged WebP file");
  return out;
}

// Read position for giflib, which pulls its input through a callback; it is handed over as
// UserData and must outlive the GifFileType.
struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

int readGifBytes(GifFileType* gif, GifByteType* buffer, int size) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // At the end of the data fewer bytes than asked for are returned, down to 0, which giflib takes
  // as a read error; this is how a cut-off GIF gets refused.
  const std::size_t available = source->bytes.size() - source->position;
  const std::size_t n = std::min(available, static_cast<std::size_t>(std::max(size, 0)));
  std::memcpy(buffer, source->bytes.data() + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

// Lets unique_ptr close the file on each way out of decodeGif(), including the many throws.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The first frame of a GIF on its logical screen; areas it does not cover,
// and its transparent colour, are transparent.
Bitmap decodeGif(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  GifSource source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readGifBytes, &error));
  if (!gif) throw DecodeError::unreadable("damaged GIF file");
  const std::int64_t width = gif->SWidth, height = gif->SHeight;
  if (width <= 0 || height <= 0) throw DecodeError::unreadable("GIF without pixels");
  if (tooMany(width, height, maxPixels)) throw DecodeError::tooLarge(width, height, maxPixels);

  // No pixel index equals -1, so without a transparent colour nothing is skipped for it. The value
  // lives outside the loop because the extension that sets it is a record of its own, ahead of the
  // image.
  int transparent = -1;
  while (true) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) throw DecodeError::unreadable("damaged GIF file");
    if (record == TERMINATE_RECORD_TYPE) throw DecodeError::unreadable("GIF without an image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR)
        throw DecodeError::unreadable("damaged GIF file");
      // extension[0] is the length of the block; of its data, the lowest bit of the first byte
      // says whether a transparent colour is set and the fourth byte is its index. The length
      // check keeps extension[4] within the block.
      if (code == GRAPHICS_EXT_FUNC_CODE && extension && extension[0] >= 4 && (extension[1] & 1))
        transparent = extension[4];
      // The remaining sub-blocks have to be read up to the null that ends them, or the next record
      // would be looked for in the middle of this one.
      while (extension)
        if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) throw DecodeError::unreadable("damaged GIF file");
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) throw DecodeError::unreadable("damaged GIF file");
    const GifImageDesc& frame = gif->Image;
    // A frame's own palette takes precedence over the one shared by the file.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours) throw DecodeError::unreadable("GIF without colours");
    const std::int64_t frameWidth = frame.Width, frameHeight = frame.Height;
    if (frameWidth <= 0 || frameHeight <= 0) throw DecodeError::unreadable("GIF without pixels");
    // The frame states its size independently of the screen, so it needs its own check before the
    // line buffer and row list are sized by it.
    if (tooMany(frameWidth, frameHeight, maxPixels)) throw DecodeError::tooLarge(frameWidth, frameHeight, maxPixels);

    // Rows in file order; an interlaced frame stores them in four passes.
    std::vector<std::int64_t> rows;
    // The passes for 8 rows give the order 0, 4, 2, 6, 1, 3, 5, 7; starts beyond a short frame add
    // nothing.
    if (frame.Interlace) {
      for (auto [start, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}})
        for (std::int64_t y = start; y < frameHeight; y += step) rows.push_back(y);
    } else {
      for (std::int64_t y = 0; y < frameHeight; ++y) rows.push_back(y);
    }
    Bitmap out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0)};
    std::vector<GifPixelType> line(static_cast<std::size_t>(frameWidth));
    for (std::int64_t y : rows) {
      // Lines are one compressed stream, so those that fall outside the screen must be read as
      // well and are dropped afterwards.
      if (DGifGetLine(gif.get(), line.data(), static_cast<int>(frameWidth)) == GIF_ERROR)
        throw DecodeError::unreadable("damaged GIF file");
      const std::int64_t outY = frame.Top + y;
      if (outY < 0 || outY >= height) continue;
      for (std::int64_t x = 0; x < frameWidth; ++x) {
        const std::int64_t outX = frame.Left + x;
        const int index = line[static_cast<std::size_t>(x)];
        // Pixels skipped here keep the zeros the bitmap was filled with, which is transparent
        // black. An index beyond the palette is treated the same way, since looking it up would
        // read past the colour table.
        if (outX < 0 || outX >= width || index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        std::uint8_t* p = out.rgba.data() + (outY * width + outX) * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    }
    // Returns after the first image; later frames are not read.
    return out;
  }
}

}  // namespace

DecodeError DecodeError::tooLarge(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  return DecodeError(Kind::tooLarge,
                     "picture of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is larger than the " + std::to_string(maxPixels) + " pixels that can be decoded",
                     width, height);
}

// The format is chosen by the leading bytes alone. WebP needs two checks because bytes 4 to 7,
// between RIFF and WEBP, hold a length that differs from file to file.
Bitmap decode(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return decodePng(bytes, maxPixels);
  if (startsWith(bytes, "\xFF\xD8\xFF", 3)) return decodeJpeg(bytes, maxPixels);
  if (bytes.size() >= 12 && startsWith(bytes, "RIFF", 4) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decodeWebp(bytes, maxPixels);
  if (startsWith(bytes, "GIF87a", 6) || startsWith(bytes, "GIF89a", 6)) return decodeGif(bytes, maxPixels);
  throw DecodeError::unreadable("neither a PNG, JPEG, WebP nor GIF file");
}

Bitmap decodeForSize(std::span<const std::uint8_t> bytes, std::int64_t targetLongSide, std::int64_t maxPixels) {
  // Formats other than JPEG ignore the target and come out at full size, so callers still have to
  // scale the result.
  if (startsWith(bytes, "\xFF\xD8\xFF", 3)) return decodeJpeg(bytes, maxPixels, {targetLongSide, 0});
  return decode(bytes, maxPixels);
}

Size readSize(std::span<const std::uint8_t> bytes) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
      throw DecodeError::unreadable(std::string("damaged PNG: ") + image.message);
    const Size size{image.width, image.height};
    // No finish call follows here that would release the read state.
    png_image_free(&image);
    if (size.width == 0 || size.height == 0) throw DecodeError::unreadable("PNG without pixels");
    return size;
  }
  if (startsWith(bytes, "\xFF\xD8\xFF", 3)) {
    Size size;
    // A null bitmap makes this stop after the header, and the huge cap lets any JPEG size through:
    // the caller wants the size even of pictures that decode() would refuse.
    const auto read =
        decodeJpegInto(bytes, std::numeric_limits<std::int64_t>::max(), {}, nullptr, size.width, size.height);
    if (read != JpegResult::decoded) throw DecodeError::unreadable("damaged JPEG");
    return size;
  }
  if (bytes.size() >= 12 && startsWith(bytes, "RIFF", 4) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    if (bytes.size() >= 30 && std::memcmp(bytes.data() + 12, "VP8X", 4) == 0)
      return {std::int64_t{littleEndian24(bytes.data() + 24)} + 1, std::int64_t{littleEndian24(bytes.data() + 27)} + 1};
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
      throw DecodeError::unreadable("damaged WebP file");
    return {features.width, features.height};
  }
  if (startsWith(bytes, "GIF87a", 6) || startsWith(bytes, "GIF89a", 6)) {
    // The logical screen, little-endian after the signature.
    if (bytes.size() < 10) throw DecodeError::unreadable("damaged GIF file");
    // The low byte comes first: 0x40 0x01 is 64 + 256 = 320.
    const Size size{bytes[6] | (bytes[7] << 8), bytes[8] | (bytes[9] << 8)};
    if (size.width == 0 || size.height == 0) throw DecodeError::unreadable("GIF without pixels");
    return size;
  }
  throw DecodeError::unreadable("neither a PNG, JPEG, WebP nor GIF file");
}

std::int64_t decodingBytes(std::span<const std::uint8_t> bytes, std::int64_t targetPixels) {
  const Size size = readSize(bytes);
  std::int64_t width = size.width, height = size.height;
  if (targetPixels > 0 && startsWith(bytes, "\xFF\xD8\xFF", 3)) {
    // Same choice as in decodeJpegInto(). A 4000 x 3000 JPEG with a target of 1,000,000 fails at 8
    // (500 x 375) and at 4 (1000 x 750 = 750,000) and passes at 2, so the answer is 2000 x 1500 x
    // 4 = 12,000,000 bytes.
    std::int64_t denominator = 8;
    while (denominator > 1 && !reaches(width / denominator, height / denominator, {0, targetPixels})) denominator /= 2;
    // Rounds up as libjpeg does, so that the estimate does not fall short of the real buffer by a
    // row or column.
    width = (width + denominator - 1) / denominator;
    height = (height + denominator - 1) / denominator;
  }
  return width * height * 4;
}

Bitmap decodeForArea(std::span<const std::uint8_t> bytes, std::int64_t targetPixels, std::int64_t maxPixels) {
  Bitmap decoded =
      startsWith(bytes, "\xFF\xD8\xFF", 3) ? decodeJpeg(bytes, maxPixels, {0, targetPixels}) : decode(bytes, maxPixels);
  // Without this exit a target of 0 would let reductionFactor() shrink the picture until its
  // shorter side is 1.
  if (targetPixels <= 0) return decoded;
  return reduced(decoded, reductionFactor(decoded.width, decoded.height, targetPixels));
}

Bitmap reduced(const Bitmap& bitmap, std::int64_t factor) {
  if (factor <= 1) return bitmap;
  // Whole division drops the remainder: 5 x 5 with factor 2 becomes 2 x 2, and the fifth row and
  // column are not read. The factor must not exceed the shorter side, or the result has no pixels.
  const std::int64_t width = bitmap.width / factor, height = bitmap.height / factor;
  Bitmap out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  const std::int64_t stride = bitmap.width * 4;
  // Colours are averaged weighted by their alpha, so that transparent pixels
  // lend no colour to the ones they are averaged with.
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint64_t red = 0, green = 0, blue = 0, alpha = 0;
      for (std::int64_t dy = 0; dy < factor; ++dy) {
        // Start of row `dy` of the block, in bytes: whole input rows down, then `x` blocks of
        // `factor` pixels across.
        const std::uint8_t* p = bitmap.rgba.data() + (y * factor + dy) * stride + x * factor * 4;
        for (std::int64_t dx = 0; dx < factor; ++dx, p += 4) {
          red += std::uint64_t{p[0]} * p[3];
          green += std::uint64_t{p[1]} * p[3];
          blue += std::uint64_t{p[2]} * p[3];
          alpha += p[3];
        }
      }
      std::uint8_t* q = out.rgba.data() + (y * width + x) * 4;
      const std::uint64_t count = static_cast<std::uint64_t>(factor * factor);
      // Adding half the divisor rounds to nearest. One opaque red pixel among three transparent
      // ones gives red (65025 + 127) / 255 = 255 and alpha (255 + 2) / 4 = 64: full red, a quarter
      // opaque. With an alpha sum of 0 the colour stays 0, which also avoids dividing by zero.
      if (alpha > 0) {
        q[0] = static_cast<std::uint8_t>((red + alpha / 2) / alpha);
        q[1] = static_cast<std::uint8_t>((green + alpha / 2) / alpha);
        q[2] = static_cast<std::uint8_t>((blue + alpha / 2) / alpha);
      }
      q[3] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
  return out;
}

}  // namespace images
