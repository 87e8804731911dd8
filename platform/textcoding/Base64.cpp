/*
 * Writes Base64 three bytes at a time and reads it with one of two decoders. The strict one takes
 * whole groups of four characters and checks where padding stands; the lenient one gathers six
 * bits per character in a buffer, so it needs no complete groups. The skipping mode filters the
 * text first and then decodes strictly, so the length and padding rules apply to what is left.
 */
#include <textcoding/Base64.hpp>

namespace textcoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int standardValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
  // Empty text passes and decodes to an empty vector, which differs from nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int value[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        value[k] = 0;
      } else {
        // Once "=" has been seen, no other character may follow in the group: "QQ=A" fails.
        if (padding > 0) return std::nullopt;
        value[k] = standardValue(c);
        if (value[k] < 0) return std::nullopt;
      }
    }
    // Four values of six bits make 24 bits: "TWE=" has the values 19, 22, 4 and 0, so n is
    // 0x4D6100, and one "=" means only 0x4D and 0x61 are written.
    const std::uint32_t n = (std::uint32_t(value[0]) << 18) | (std::uint32_t(value[1]) << 12) |
                            (std::uint32_t(value[2]) << 6) | std::uint32_t(value[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeLenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int value = standardValue(c);
    if (c == '-') value = 62;
    if (c == '_') value = 63;
    if (value < 0) {
      if (c == '\n' || c == '\r' || c == ' ') continue;
      return std::nullopt;
    }
    // Bits already written are not cleared; they shift out at the top, and the mask below keeps
    // them out of the next byte.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits are dropped: "TWE" carries 18 bits, giving two bytes with two bits over.
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: four bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes remain, filled up with zero bits: 0x4D gives "TQ==", and 0x4D 0x61 gives
  // "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    const bool two = i + 1 < bytes.size();
    if (two) v |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(two ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64Reading reading) {
  switch (reading) {
    case Base64Reading::strict: return decodeStrict(text);
    case Base64Reading::skippingOthers: {
      std::string kept;
      kept.reserve(text.size());
      // The URL-safe "-" and "_" are dropped here too, not read as values.
      for (char c : text)
        if (c == '=' || standardValue(c) >= 0) kept.push_back(c);
      return decodeStrict(kept);
    }
    case Base64Reading::lenient: return decodeLenient(text);
  }
  return std::nullopt;
}

}  // namespace textcoding
