/*
 * Makes identifiers from random words, reads them from hexadecimal text and writes them back. The
 * text runs through the bytes in order, so parsing what either writer gives returns an equal
 * identifier. The hash takes in the same sixteen bytes, so equal identifiers hash alike.
 */
#include <ChatKit/UUID.hpp>

#include <random>
#include <string_view>

namespace ChatKit {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const UUID::Bytes& bytes, std::string_view digits) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

UUID UUID::random() {
  // random_device reads the kernel's generator, so identifiers made in
  // separate runs or threads never follow one another.
  std::random_device device;
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Marks version 4 and its variant: the text then has 4 at index 14 and 8, 9, A or B at index 19,
  // leaving 122 random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int d = hexDigit(text[i]);
    if (d < 0) return std::nullopt;
    auto& byte = bytes[nibble / 2];
    // The high digit overwrites and the low one is merged: "E6" gives 0xE0, then 0xE6. Four
    // hyphens out of 36 leave 32 digits, so the byte index never passes 15.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? d << 4 : byte | d);
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace ChatKit

std::size_t std::hash<ChatKit::UUID>::operator()(const ChatKit::UUID& id) const noexcept {
  std::size_t seed = 0;
  for (std::uint8_t b : id.bytes()) seed = seed * 131 + b;
  return seed;
}
