#include <AgentKit/files/TextFileEncoding.hpp>

#include <OrvaneCore/TextUnits.hpp>

#include <algorithm>
#include <cstdint>

namespace AgentKit::TextFileEncodings {

namespace TextUnits = OrvaneCore::TextUnits;

namespace {

// Windows-1252 bytes 80 to 9F; the five undefined ones map to themselves.
constexpr char32_t cp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                     0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::size_t zeroScanBytes = 8192;

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toUTF8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) appendUTF8(out, c);
  return out;
}

// Strict UTF-16: an unpaired surrogate fails.
std::optional<std::u32string> decodeUTF16(std::string_view bytes, bool littleEndian) {
  std::u32string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return littleEndian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      out += 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out += u;
    }
  }
  return out;
}

std::u32string decodeSingleByte(std::string_view bytes, bool windows1252) {
  std::u32string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += windows1252 && b >= 0x80 && b <= 0x9F ? cp1252High[b - 0x80] : static_cast<char32_t>(b);
  }
  return out;
}

std::optional<unsigned char> cp1252Byte(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  for (int i = 0; i < 32; ++i)
    if (cp1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(TextFileEncoding encoding) {
  switch (encoding) {
    case TextFileEncoding::utf8: return "utf8";
    case TextFileEncoding::utf8BOM: return "utf8BOM";
    case TextFileEncoding::utf16LE: return "utf16LE";
    case TextFileEncoding::utf16BE: return "utf16BE";
    case TextFileEncoding::latin1: return "latin1";
    case TextFileEncoding::windows1252: return "windows1252";
  }
  return {};
}

std::optional<TextFileEncoding> fromRawValue(std::string_view text) {
  for (auto e : allCases)
    if (rawValue(e) == text) return e;
  return std::nullopt;
}

std::string_view displayName(TextFileEncoding encoding) {
  switch (encoding) {
    case TextFileEncoding::utf8: return "UTF-8";
    case TextFileEncoding::utf8BOM: return "UTF-8 with a byte-order mark";
    case TextFileEncoding::utf16LE: return "UTF-16 little-endian";
    case TextFileEncoding::utf16BE: return "UTF-16 big-endian";
    case TextFileEncoding::latin1: return "ISO-8859-1 (Latin-1)";
    case TextFileEncoding::windows1252: return "Windows-1252";
  }
  return {};
}

bool looksLikeText(std::u32string_view scalars) {
  std::size_t controls = 0;
  for (char32_t c : scalars) {
    if (c == 0) return false;
    bool allowed = c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 27;
    if ((c < 32 && !allowed) || c == 127 || (c >= 128 && c <= 159)) ++controls;
  }
  return scalars.size() >= 100 * controls;
}

bool hasASCII(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<Decoded> decode(std::string_view bytes, bool allowSingleByte) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    auto body = bytes.substr(3);
    if (body.find('\0') != std::string_view::npos || !TextUnits::isValidUTF8(body)) return std::nullopt;
    return Decoded{std::string(body), TextFileEncoding::utf8BOM};
  }
  bool little = bytes.starts_with("\xFF\xFE");
  if (little || bytes.starts_with("\xFE\xFF")) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return std::nullopt;
    auto scalars = decodeUTF16(bytes.substr(2), little);
    if (!scalars || !looksLikeText(*scalars)) return std::nullopt;
    auto text = toUTF8(*scalars);
    if (!text.empty() && !hasASCII(text)) return std::nullopt;
    return Decoded{std::move(text), little ? TextFileEncoding::utf16LE : TextFileEncoding::utf16BE};
  }
  if (bytes.substr(0, zeroScanBytes).find('\0') != std::string_view::npos) return std::nullopt;
  if (TextUnits::isValidUTF8(bytes)) return Decoded{std::string(bytes), TextFileEncoding::utf8};
  if (!allowSingleByte || bytes.find('\0') != std::string_view::npos) return std::nullopt;
  bool hasC1Byte = std::any_of(bytes.begin(), bytes.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x80 && b <= 0x9F;
  });
  if (hasC1Byte) {
    auto scalars = decodeSingleByte(bytes, true);
    if (looksLikeText(scalars)) return Decoded{toUTF8(scalars), TextFileEncoding::windows1252};
  }
  auto scalars = decodeSingleByte(bytes, false);
  if (!looksLikeText(scalars)) return std::nullopt;
  return Decoded{toUTF8(scalars), hasC1Byte ? TextFileEncoding::windows1252 : TextFileEncoding::latin1};
}

std::optional<std::string> data(TextFileEncoding encoding, std::string_view text) {
  switch (encoding) {
    case TextFileEncoding::utf8: return std::string(text);
    case TextFileEncoding::utf8BOM: return "\xEF\xBB\xBF" + std::string(text);
    default: break;
  }
  if (!TextUnits::isValidUTF8(text)) return std::nullopt;
  auto scalars = TextUnits::codePoints(text);
  std::string out;
  if (encoding == TextFileEncoding::utf16LE || encoding == TextFileEncoding::utf16BE) {
    bool little = encoding == TextFileEncoding::utf16LE;
    out = little ? "\xFF\xFE" : "\xFE\xFF";
    auto put = [&](char32_t unit) {
      char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
      out += little ? lo : hi;
      out += little ? hi : lo;
    };
    for (char32_t c : scalars) {
      if (c >= 0x10000) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    return out;
  }
  for (char32_t c : scalars) {
    std::optional<unsigned char> byte;
    if (encoding == TextFileEncoding::latin1)
      byte = c <= 0xFF ? std::optional<unsigned char>(static_cast<unsigned char>(c)) : std::nullopt;
    else
      byte = cp1252Byte(c);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
  }
  return out;
}

std::vector<std::string> unencodableCharacters(TextFileEncoding encoding, std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  for (auto character : TextUnits::characters(text)) {
    std::string c(character);
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (!data(encoding, c)) {
      out.push_back(std::move(c));
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace AgentKit::TextFileEncodings
