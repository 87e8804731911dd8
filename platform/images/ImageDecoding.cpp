#include <images/ImageDecoding.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace images {

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, const char* magic, std::size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
}

bool tooMany(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  return width > 0 && height > maxPixels / width;
}

Bitmap decodePng(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw DecodeError::unreadable(std::string("damaged PNG: ") + image.message);
  const std::int64_t width = image.width, height = image.height;
  if (width == 0 || height == 0) {
    png_image_free(&image);
    throw DecodeError::unreadable("PNG without pixels");
  }
  if (tooMany(width, height, maxPixels)) {
    png_image_free(&image);
    throw DecodeError::tooLarge(width, height, maxPixels);
  }
  image.format = PNG_FORMAT_RGBA;
  Bitmap out{width, height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw DecodeError::unreadable("damaged PNG: " + message);
  }
  return out;
}

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the setjmp of the running call.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegSilence(j_common_ptr, int) {}

enum class JpegResult { decoded, unreadable, tooLarge };

// Writes into `out` and `width`/`height`, declared by the caller, so that no
// object with a destructor lives in this frame across the setjmp.
JpegResult decodeJpegInto(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, std::int64_t targetLongSide,
                          Bitmap& out, std::int64_t& width, std::int64_t& height) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegErrorExit;
  error.manager.emit_message = jpegSilence;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return JpegResult::unreadable;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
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
  // libjpeg scales while it decodes: take the smallest of 1/8, 1/4 and 1/2
  // whose longer side still reaches the target, so a large photo never sits
  // in memory at its full size.
  if (targetLongSide > 0) {
    const std::int64_t longSide = std::max(width, height);
    unsigned denominator = 8;
    while (denominator > 1 && longSide / denominator < targetLongSide) denominator /= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return JpegResult::decoded;
}

Bitmap decodeJpeg(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, std::int64_t targetLongSide = 0) {
  Bitmap out;
  std::int64_t width = 0, height = 0;
  switch (decodeJpegInto(bytes, maxPixels, targetLongSide, out, width, height)) {
    case JpegResult::decoded: return out;
    case JpegResult::tooLarge: throw DecodeError::tooLarge(width, height, maxPixels);
    case JpegResult::unreadable: break;
  }
  throw DecodeError::unreadable("damaged JPEG");
}

}  // namespace

DecodeError DecodeError::tooLarge(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  return DecodeError(Kind::tooLarge,
                     "picture of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is larger than the " + std::to_string(maxPixels) + " pixels that can be decoded",
                     width, height);
}

Bitmap decode(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return decodePng(bytes, maxPixels);
  if (startsWith(bytes, "\xFF\xD8\xFF", 3)) return decodeJpeg(bytes, maxPixels);
  throw DecodeError::unreadable("neither a PNG nor a JPEG file");
}

Bitmap decodeForSize(std::span<const std::uint8_t> bytes, std::int64_t targetLongSide, std::int64_t maxPixels) {
  if (startsWith(bytes, "\xFF\xD8\xFF", 3)) return decodeJpeg(bytes, maxPixels, targetLongSide);
  return decode(bytes, maxPixels);
}

}  // namespace images
