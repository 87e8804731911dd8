#include "MLXHelperCore/Identifiers.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <random>

namespace MLXHelperCore {

std::string randomUUIDText() {
  // std::random_device reads the kernel's random source; it is cheap enough
  // for one UUID per reply and needs no shared state.
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0xF]);
  }
  return s;
}

std::string makeIdentifier(std::string_view prefix) {
  std::string id(prefix);
  for (char c : randomUUIDText()) {
    if (c == '-') continue;
    if (id.size() - prefix.size() == 24) break;
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

}  // namespace MLXHelperCore
