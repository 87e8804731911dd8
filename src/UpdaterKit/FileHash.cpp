/*
 * Hashes a byte string with libsodium and writes a digest as lowercase hex, two digits per byte.
 */
#include "UpdaterKit/FileHash.hpp"

#include <sodium.h>

namespace UpdaterKit {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

std::string hexText(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (auto b : digest) {
    // High half first, so the byte 0x3f gives "3f".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace UpdaterKit
