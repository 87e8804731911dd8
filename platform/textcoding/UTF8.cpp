/*
 * Checks, repairs, reads and writes UTF-8. Reading rests on announcedLength, which gives the
 * sequence length and second-byte range for a lead byte; validUTF8SequenceLength uses it to decode
 * one sequence, and the validity check, the repair and decodeUTF8At build on that. For a malformed
 * sequence the repair skips the whole stretch found by maximalInvalidPart, while decodeUTF8At
 * advances one byte. Functions that take a position read the byte there at once, so it must lie
 * inside the text.
 */
#include <textcoding/UTF8.hpp>

namespace textcoding {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The sequence length a lead byte announces, with the allowed range of the
// second byte (narrower after E0, ED, F0 and F4: no overlongs, surrogates or
// values above U+10FFFF); 0 for a byte that cannot lead.
std::size_t announcedLength(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    return 4;
  }
  return 0;
}

// Bytes of the longest prefix of a well-formed sequence at `pos` (at least
// one): the stretch that one replacement character stands for.
std::size_t maximalInvalidPart(std::string_view bytes, std::size_t pos) {
  unsigned char low, high;
  const std::size_t need = announcedLength(static_cast<unsigned char>(bytes[pos]), low, high);
  if (need <= 1) return 1;
  std::size_t i = 1;
  for (; i < need && pos + i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[pos + i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) break;
  }
  // In E2 82 41 this gives 2, so one replacement covers E2 82 and 41 is kept; in ED A0 80 it gives
  // 1, as A0 is outside the range after ED.
  return i;
}

}  // namespace

std::size_t validUTF8SequenceLength(std::string_view bytes, std::size_t pos, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  unsigned char low, high;
  const std::size_t need = announcedLength(lead, low, high);
  if (need == 0) return 0;
  if (need == 1) {
    codePoint = lead;
    return 1;
  }
  // Subtracting from the size, with pos inside the text, cannot wrap around.
  if (need > bytes.size() - pos) return 0;
  // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
  // 82 AC goes from 0x2 through 0x82 to 0x20AC.
  char32_t value = lead & (0xFF >> (need + 1));
  for (std::size_t i = 1; i < need; ++i) {
    const auto c = static_cast<unsigned char>(bytes[pos + i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  // Written only on success; a return of 0 leaves the caller's variable as it was.
  codePoint = value;
  return need;
}

bool isValidUTF8(std::string_view bytes) {
  char32_t codePoint = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, the bulk of most text
      ++i;
      continue;
    }
    const std::size_t length = validUTF8SequenceLength(bytes, i, codePoint);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string toValidUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  char32_t codePoint = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = validUTF8SequenceLength(bytes, i, codePoint);
    if (length == 0) {
      out += replacementCharacter;
      i += maximalInvalidPart(bytes, i);
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::size_t incompleteUTF8Tail(std::string_view bytes) {
  // Three bytes back is enough, since the longest sequence has four and an unfinished one lacks at
  // least one.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (byte >= 0x80 && byte <= 0xBF) continue;
    unsigned char low, high;
    const std::size_t pos = bytes.size() - back;
    // The lead must announce more bytes than are present, and those present must be well formed: a
    // final E2 82 gives 2, a final ED A0 gives 0.
    const bool prefix = announcedLength(byte, low, high) > back && maximalInvalidPart(bytes, pos) == back;
    return prefix ? back : 0;
  }
  return 0;
}

DecodedCodePoint decodeUTF8At(std::string_view bytes, std::size_t pos) {
  char32_t codePoint = 0;
  const std::size_t length = validUTF8SequenceLength(bytes, pos, codePoint);
  if (length == 0) return {replacementCodePoint, 1};
  return {codePoint, length};
}

void appendUTF8(std::string& out, char32_t c) {
  // Surrogates and values beyond Unicode have no UTF-8 form, so they are replaced before a length
  // is chosen.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCodePoint;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits go into the lead, the low six into the second byte.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace textcoding
