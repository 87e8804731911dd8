/*
 * Creates, reads and writes 16-byte UUIDs. Text is accepted only in the 36-character hyphenated
 * form, with letters in either case, and both output forms share one formatter. JSON carries the
 * upper-case form and is read back through the same parser.
 */
#include "OrvaneCore/ids/UUID.hpp"

#include <random>

namespace OrvaneCore {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::random() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    auto v = engine();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // Marks the value as a version 4 UUID of the standard variant: 0xff in byte 6 becomes 0x4f, and
  // 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    // Stays in range: the digit groups all have even lengths, so a pair never straddles a hyphen
    // and the last one starts at 34.
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return UUID(bytes);
}

namespace {

std::string format(const UUID::Bytes& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where parse demands
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

JSON toJSON(const UUID& id, const JSONEncoder&) { return id.uuidString(); }

void fromJSON(const JSON& j, const JSONDecoder&, UUID& id) {
  if (!j.is_string()) throw DecodingError::typeMismatch("Expected a UUID string.");
  auto parsed = UUID::parse(j.get_ref<const std::string&>());
  if (!parsed) throw DecodingError::dataCorrupted("Attempted to decode UUID from invalid UUID string.");
  id = *parsed;
}

}  // namespace OrvaneCore
