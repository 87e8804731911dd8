#include <ChatKit/ImagePreprocessor.hpp>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

[[noreturn]] void unreadable() { throw UserFacingError(UserFacingError::Case::imageUnreadable); }

// Eight-bit RGB pixels, row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the setjmp of the call that is running.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegSilence(j_common_ptr, int) {}

// The Exif orientation (1 to 8) of an APP1 segment, or 1 when it has none.
int exifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  std::size_t n = size - 6;
  bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (tiff[at] | tiff[at + 1] << 8) : (tiff[at] << 8 | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  };
  std::size_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > n) break;
    if (u16(entry) == 0x0112) {
      int value = static_cast<int>(u16(entry + 8));
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

// Decodes into `out` (declared by the caller so that no object with a
// destructor lives in this frame across the setjmp). Returns false on failure.
bool decodeJpeg(const std::string& bytes, Pixels& out, int& orientation) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  orientation = 1;
  for (auto* m = info.marker_list; m != nullptr; m = m->next)
    if (m->marker == JPEG_APP0 + 1) {
      orientation = exifOrientation(m->data, m->data_length);
      if (orientation != 1) break;
    }
  if (info.image_width == 0 || info.image_height == 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Decode at the smallest of 1/8, 1/4, 1/2 and full size that still leaves
  // the longer side at least the target, so a large photo never sits in
  // memory at its full size.
  unsigned longSide = std::max(info.image_width, info.image_height);
  unsigned denom = 8;
  while (denom > 1 && longSide / denom < static_cast<unsigned>(ImagePreprocessor::maxLongSide)) denom /= 2;
  info.scale_num = 1;
  info.scale_denom = denom;
  info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  if (static_cast<std::int64_t>(info.output_width) * info.output_height > ImagePreprocessor::maxDecodedPixels) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Pixels decodePng(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) unreadable();
  if (image.width == 0 || image.height == 0 ||
      static_cast<std::int64_t>(image.width) * image.height > ImagePreprocessor::maxDecodedPixels) {
    png_image_free(&image);
    unreadable();
  }
  image.format = PNG_FORMAT_RGB;
  Pixels out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};  // transparent areas are laid on white
  if (!png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    unreadable();
  }
  return out;
}

// Turns the stored pixels upright by the Exif orientation.
Pixels oriented(Pixels in, int orientation) {
  if (orientation <= 1 || orientation > 8) return in;
  bool swap = orientation >= 5;
  Pixels out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.rgb.resize(in.rgb.size());
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      int sx = 0, sy = 0;
      switch (orientation) {
        case 2:
          sx = in.width - 1 - x;
          sy = y;
          break;
        case 3:
          sx = in.width - 1 - x;
          sy = in.height - 1 - y;
          break;
        case 4:
          sx = x;
          sy = in.height - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = in.height - 1 - x;
          break;
        case 7:
          sx = in.width - 1 - y;
          sy = in.height - 1 - x;
          break;
        case 8:
          sx = in.width - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3],
                  &in.rgb[(static_cast<std::size_t>(sy) * in.width + sx) * 3], 3);
    }
  return out;
}

// Area-averaging reduction along one axis: each output sample is the mean of
// the input span it covers, partial pixels weighted by their share.
struct Span {
  int first;
  int last;  // inclusive
  std::vector<float> weights;
};

std::vector<Span> spans(int from, int to) {
  std::vector<Span> result(static_cast<std::size_t>(to));
  double scale = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    double lo = i * scale, hi = (i + 1) * scale;
    Span s;
    s.first = static_cast<int>(std::floor(lo));
    s.last = std::min(from - 1, static_cast<int>(std::ceil(hi)) - 1);
    for (int k = s.first; k <= s.last; ++k) {
      double w = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
      s.weights.push_back(static_cast<float>(w / scale));
    }
    result[static_cast<std::size_t>(i)] = std::move(s);
  }
  return result;
}

Pixels resized(const Pixels& in, int width, int height) {
  if (width == in.width && height == in.height) return in;
  auto xs = spans(in.width, width);
  auto ys = spans(in.height, height);
  std::vector<float> rows(static_cast<std::size_t>(width) * in.height * 3);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < width; ++x) {
      const Span& s = xs[static_cast<std::size_t>(x)];
      float acc[3] = {0, 0, 0};
      for (int k = s.first; k <= s.last; ++k) {
        const std::uint8_t* p = &in.rgb[(static_cast<std::size_t>(y) * in.width + k) * 3];
        float w = s.weights[static_cast<std::size_t>(k - s.first)];
        for (int c = 0; c < 3; ++c) acc[c] += w * p[c];
      }
      std::copy(acc, acc + 3, &rows[(static_cast<std::size_t>(y) * width + x) * 3]);
    }
  Pixels out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const Span& s = ys[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int k = s.first; k <= s.last; ++k)
          acc += s.weights[static_cast<std::size_t>(k - s.first)] *
                 rows[(static_cast<std::size_t>(k) * width + x) * 3 + c];
        out.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
  }
  return out;
}

struct JpegOutput {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegOutput() { std::free(buffer); }
};

bool encodeJpeg(const Pixels& in, JpegOutput& out) {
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
  info.image_width = static_cast<JDIMENSION>(in.width);
  info.image_height = static_cast<JDIMENSION>(in.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, ImagePreprocessor::jpegQuality, TRUE);
  // Only the JFIF header is written: no Exif or XMP segment leaves with the picture.
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(&in.rgb[static_cast<std::size_t>(info.next_scanline) * in.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

ImageSource ImageSource::open(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) unreadable();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) unreadable();
  return fromData(std::move(bytes));
}

ImageSource ImageSource::fromData(std::string bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
    return ImageSource(Format::png, std::move(bytes));
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0)
    return ImageSource(Format::jpeg, std::move(bytes));
  unreadable();
}

PreparedImage ImagePreprocessor::prepare(const ImageSource& source) {
  Pixels pixels;
  if (source.format() == ImageSource::Format::png) {
    pixels = decodePng(source.data());
  } else {
    int orientation = 1;
    if (!decodeJpeg(source.data(), pixels, orientation)) unreadable();
    pixels = oriented(std::move(pixels), orientation);
  }
  int longSide = std::max(pixels.width, pixels.height);
  int target = std::min(maxLongSide, longSide);
  int width = pixels.width, height = pixels.height;
  if (target < longSide) {
    double scale = static_cast<double>(target) / longSide;
    width = std::max(1, static_cast<int>(std::lround(pixels.width * scale)));
    height = std::max(1, static_cast<int>(std::lround(pixels.height * scale)));
  }
  Pixels small = resized(pixels, width, height);
  JpegOutput out;
  if (!encodeJpeg(small, out) || out.size == 0) unreadable();
  return PreparedImage{std::string(reinterpret_cast<const char*>(out.buffer), out.size), width, height};
}

}  // namespace ChatKit
