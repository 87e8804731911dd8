#include <ChatKit/attachments/ImagePreprocessor.hpp>

#include <sys/ChosenFile.hpp>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <jpeglib.h>

#include <images/Thumbnail.hpp>
#include <textcoding/Base64.hpp>

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

[[noreturn]] void unreadable() { throw UserFacingError(UserFacingError::Case::imageUnreadable); }

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the setjmp of the call that is running.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegSilence(j_common_ptr, int) {}

struct JpegOutput {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegOutput() { std::free(buffer); }
};

// RGB rows of the bitmap, transparent areas laid on white.
std::vector<std::uint8_t> rgbOnWhite(const images::Bitmap& bitmap) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(bitmap.width * bitmap.height * 3));
  for (std::size_t i = 0, n = static_cast<std::size_t>(bitmap.width * bitmap.height); i < n; ++i) {
    const std::uint8_t* p = &bitmap.rgba[i * 4];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((p[c] * p[3] + 255 * (255 - p[3]) + 127) / 255);
  }
  return rgb;
}

bool encodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, JpegOutput& out) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out.buffer, &out.size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, static_cast<int>(std::lround(ImagePreprocessor::jpegQuality * 100)), TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

ImageSource ImageSource::open(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = sys::readChosenFile(file, maxFileBytes);
  } catch (const std::exception&) {
    unreadable();
  }
  return fromData(std::move(bytes));
}

ImageSource ImageSource::fromData(std::string bytes) {
  if (bytes.empty()) unreadable();
  return ImageSource(std::move(bytes));
}

std::string PreparedImage::dataURL() const {
  return "data:image/jpeg;base64," +
         textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
}

PreparedImage ImagePreprocessor::prepare(const std::filesystem::path& file) { return prepare(ImageSource::open(file)); }

PreparedImage ImagePreprocessor::prepare(std::string_view data) {
  return prepare(ImageSource::fromData(std::string(data)));
}

PreparedImage ImagePreprocessor::prepare(const ImageSource& source) {
  const std::string& data = source.data();
  images::Bitmap bitmap;
  try {
    bitmap =
        images::thumbnail(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), maxPixelSize);
  } catch (const images::DecodeError&) {
    unreadable();
  }
  if (bitmap.width <= 0 || bitmap.height <= 0) unreadable();
  const int width = static_cast<int>(bitmap.width), height = static_cast<int>(bitmap.height);
  JpegOutput out;
  if (!encodeJpeg(rgbOnWhite(bitmap), width, height, out) || out.size == 0) unreadable();
  return PreparedImage{strippingAPP1(std::string_view(reinterpret_cast<const char*>(out.buffer), out.size)), width,
                       height};
}

std::string ImagePreprocessor::strippingAPP1(std::string_view bytes) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() < 5 || byte(0) != 0xFF || byte(1) != 0xD8) return std::string(bytes);
  std::string out("\xFF\xD8", 2);
  std::size_t p = 2;
  while (bytes.size() - p >= 4) {
    if (byte(p) != 0xFF) break;
    const unsigned char marker = byte(p + 1);
    if (marker == 0xDA) break;
    const std::size_t length = static_cast<std::size_t>(byte(p + 2)) << 8 | byte(p + 3);
    const std::size_t end = p + 2 + length;
    if (length < 2 || end > bytes.size()) return std::string(bytes);
    if (marker != 0xE1) out.append(bytes.substr(p, end - p));
    p = end;
  }
  out.append(bytes.substr(p));
  return out;
}

}  // namespace ChatKit
