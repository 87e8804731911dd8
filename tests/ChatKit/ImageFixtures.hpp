// Small pictures made in code for the attachment tests: PNG files through
// libpng and JPEG bytes through libjpeg, optionally with an Exif orientation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace ChatKitTests {

// A left-to-right gradient so that orientation and scaling can be told apart.
inline std::vector<std::uint8_t> gradient(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(width > 1 ? 255 * x / (width - 1) : 0);
      p[1] = static_cast<std::uint8_t>(height > 1 ? 255 * y / (height - 1) : 0);
      p[2] = 40;
    }
  return rgb;
}

inline void writePNG(const std::filesystem::path& file, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  auto rgb = gradient(width, height);
  std::filesystem::create_directories(file.parent_path());
  if (!png_image_write_to_file(&image, file.c_str(), 0, rgb.data(), 0, nullptr))
    throw std::runtime_error("cannot write PNG");
}

// An APP1 Exif segment body (after the marker and length) holding only the
// orientation tag, big-endian.
inline std::string exifWithOrientation(int orientation) {
  std::string s("Exif\0\0", 6);
  s += std::string("MM\0\x2A\0\0\0\x08", 8);  // TIFF header, IFD0 at 8
  s += std::string("\0\x01", 2);              // one entry
  s += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
  s += static_cast<char>(0);
  s += static_cast<char>(orientation);
  s += std::string("\0\0", 2);
  s += std::string("\0\0\0\0", 4);  // no next IFD
  return s;
}

// JPEG bytes of RGB rows, with an Exif block holding `orientation` when it is above 0.
inline std::string jpegFromRGB(int width, int height, const std::vector<std::uint8_t>& rgb, int orientation = 0) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  if (orientation > 0) {
    std::string exif = exifWithOrientation(orientation);
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  while (info.next_scanline < info.image_height) {
    auto row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

inline std::string jpegBytes(int width, int height, int orientation = 0) {
  return jpegFromRGB(width, height, gradient(width, height), orientation);
}

struct JpegFacts {
  int width = 0;
  int height = 0;
  bool hasAPP1 = false;
};

// The size and the segments before the image data of JPEG bytes.
inline JpegFacts readJpegFacts(const std::string& bytes) {
  JpegFacts facts;
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
    unsigned marker = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t length = static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    if (marker == 0xE1) facts.hasAPP1 = true;
    if (marker == 0xC0 || marker == 0xC2) {
      facts.height = static_cast<unsigned char>(bytes[at + 5]) << 8 | static_cast<unsigned char>(bytes[at + 6]);
      facts.width = static_cast<unsigned char>(bytes[at + 7]) << 8 | static_cast<unsigned char>(bytes[at + 8]);
    }
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return facts;
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ChatKitTests
