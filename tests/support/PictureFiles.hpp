// Small PNG files made in memory for tests that send or decode pictures, and
// one that only claims to be huge.
// Header only: a suite that includes it links PNG::PNG.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// A PNG of `width` x `height` RGBA pixels (row by row, 4 bytes a pixel).
inline std::vector<std::uint8_t> pngFile(int width, int height, const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("cannot size the PNG");
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("cannot write the PNG");
  out.resize(size);
  return out;
}

// A PNG of one colour.
inline std::vector<std::uint8_t> pngFile(int width, int height, std::uint32_t rgba = 0x336699ff) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i)
    for (int shift : {24, 16, 8, 0}) pixels.push_back(static_cast<std::uint8_t>(rgba >> shift));
  return pngFile(width, height, pixels);
}

namespace detail {

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string bigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

}  // namespace detail

// A few dozen bytes that claim a 100000 x 100000 RGBA picture: forty
// gigabytes once decoded.
inline std::vector<std::uint8_t> pngBomb() {
  using namespace detail;
  const std::string header = bigEndian(100000) + bigEndian(100000) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
  return {file.begin(), file.end()};
}

}  // namespace TestSupport
