// Decoding a text file that declares no encoding: byte-order marks first,
// then UTF-8, then the charset detector, then Windows-1252 and ISO Latin 1.
#include <textcoding/UTF8.hpp>
#include <ChatKit/documents/DocumentExtractor.hpp>

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace {

std::uint32_t unit(std::string_view b, std::size_t at, int width, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    auto byte = static_cast<std::uint8_t>(b[at + (little ? i : width - 1 - i)]);
    v |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  return v;
}

std::optional<std::string> decodeUTF32(std::string_view b) {
  const bool little = static_cast<std::uint8_t>(b[0]) == 0xFF;
  if (b.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 4; at < b.size(); at += 4) {
    std::uint32_t c = unit(b, at, 4, little);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    textcoding::appendUTF8(out, c);
  }
  return out;
}

std::optional<std::string> decodeUTF16(std::string_view b) {
  const bool little = static_cast<std::uint8_t>(b[0]) == 0xFF;
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 2; at < b.size(); at += 2) {
    std::uint32_t c = unit(b, at, 2, little);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 4 > b.size()) return std::nullopt;
      std::uint32_t low = unit(b, at + 2, 2, little);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    textcoding::appendUTF8(out, c);
  }
  return out;
}

// The code points of 0x80-0x9F in Windows-1252; 0 marks the five unassigned bytes.
constexpr char16_t windows1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                          0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::string> decodeWindows1252(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  for (char ch : b) {
    auto byte = static_cast<std::uint8_t>(ch);
    char32_t c = byte;
    if (byte >= 0x80 && byte <= 0x9F) {
      c = windows1252High[byte - 0x80];
      if (c == 0) return std::nullopt;
    }
    textcoding::appendUTF8(out, c);
  }
  return out;
}

std::string decodeLatin1(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  for (char ch : b) textcoding::appendUTF8(out, static_cast<std::uint8_t>(ch));
  return out;
}

// The charset detector's best guess, converted with a stop on any byte the
// guessed encoding cannot map, so that a wrong guess gives nothing.
std::optional<std::string> detectAndConvert(std::string_view b) {
  if (b.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucsdet_setText(detector.get(), b.data(), static_cast<int32_t>(b.size()), &status);
  ucsdet_setDeclaredEncoding(detector.get(), "windows-1252", -1, &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || !match) return std::nullopt;
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || !name) return std::nullopt;

  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(name, &status), ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string wide(b.size() * 2 + 2, u'\0');
  int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), b.data(),
                                 static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  int32_t needed = 0;
  UErrorCode probe = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &needed, wide.data(), length, &probe);
  out.resize(static_cast<std::size_t>(needed));
  u_strToUTF8(out.data(), needed, &needed, wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> DocumentExtractor::decodeText(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv)) {
    std::string_view rest = bytes.substr(3);
    if (!textcoding::isValidUTF8(rest)) return std::nullopt;
    return std::string(rest);
  }
  if (starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv)) {
    // decodeUTF32 reads FF FE 00 00 as little-endian and 00 00 FE FF as big-endian.
    return decodeUTF32(bytes);
  }
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) return decodeUTF16(bytes);
  if (textcoding::isValidUTF8(bytes)) return std::string(bytes);
  if (auto detected = detectAndConvert(bytes)) return detected;
  if (auto windows = decodeWindows1252(bytes)) return windows;
  return decodeLatin1(bytes);
}

}  // namespace ChatKit
