/*
 * Converts between UTF-8 text and code points, sorts code points into classes, normalises and
 * lowercases strings, and maps bytes to printable characters. Walks over text go through decode,
 * which consumes at least one byte per call, so they reach the end even on malformed input. Beyond
 * ASCII, the class tests mostly rest on utf8proc's general categories. The only lasting state is
 * the byte table, built on first use and read-only afterwards.
 */
#include <tokenizers/Unicode.hpp>

#include <tokenizers/TokenizerError.hpp>

#include <textcoding/UTF8.hpp>

#include <utf8proc.h>

#include <cstdlib>

namespace tokenizers::unicode {

char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
  char32_t cp = 0;
  len = textcoding::validUTF8SequenceLength(s, pos, cp);
  // Callers add len to their position, so a length of 0 would loop forever; stepping one byte also
  // lets decoding resume at the next valid sequence.
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

void append(std::string& out, char32_t cp) { textcoding::appendUTF8(out, cp); }

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

std::size_t charLength(std::string_view s, std::size_t pos) {
  std::size_t len = 0;
  decode(s, pos, len);
  return len;
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector never
  // regrows.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    out.push_back(decode(s, i, len));
    i += len;
  }
  return out;
}

bool isWhitespace(char32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C) return true;
  if (cp < 0x80) return false;
  // U+0085 has category Cc, so the separator categories tested below would miss it.
  if (cp == 0x85) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool isPunctuation(char32_t cp) {
  // Symbols such as '$', '+' and '^' belong to Unicode's S* categories, so the switch alone would
  // reject them.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126))
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

bool isDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

bool isWordChar(char32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Pc also admits connectors other than the underscore, such as U+203F.
    case UTF8PROC_CATEGORY_PC: return true;
    default: return false;
  }
}

bool isControl(char32_t cp) {
  // These three are category Cc and must be let out before the lookup. Format characters such as
  // U+200D do count as control.
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CO ||
         cat == UTF8PROC_CATEGORY_CS;
}

// Covers Han ideographs and their compatibility forms only; kana and hangul fall outside, so
// U+3042 gives false.
bool isChineseChar(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Narrower than the marks in isWordChar: spacing (Mc) and enclosing (Me) marks give false.
bool isMark(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_MN; }

std::string normalize(std::string_view s, Form form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC: options |= UTF8PROC_COMPOSE; break;
    case Form::NFD: options |= UTF8PROC_DECOMPOSE; break;
    case Form::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  // utf8proc_map reports an error on malformed UTF-8, so the text is repaired first. The length is
  // passed explicitly, which keeps embedded zero bytes.
  const std::string valid = textcoding::toValidUTF8(s);
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return valid;  // cannot happen for valid input; keep the text as is
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc_map allocates the buffer with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(out);
  return result;
}

// Maps one code point to one code point, so lowercase forms that need several are not expanded.
// The byte length can still change, and malformed bytes come out as U+FFFD.
std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t cp = decode(s, i, len);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += len;
  }
  return out;
}

namespace {
// Bytes in the printable ranges keep their own value as code point; the other 68 take 256 upwards
// in byte order. Space (32) follows 32 earlier unprintable bytes, so it becomes 256 + 32 = 288,
// U+0120. The last one, 173, gets 323, which stays below the 0x200 entries of toByte.
struct ByteAlphabet {
  std::vector<char32_t> toChar;
  std::vector<int> toByte;  // indexed by code point, up to 0x200
  ByteAlphabet() : toChar(256), toByte(0x200, -1) {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      toChar[b] = printable ? static_cast<char32_t>(b) : next++;
      toByte[toChar[b]] = b;
    }
  }
};
const ByteAlphabet& alphabet() {
  static const ByteAlphabet a;
  return a;
}
}  // namespace

const std::vector<char32_t>& byteToChar() { return alphabet().toChar; }

int charToByte(char32_t cp) {
  const auto& a = alphabet();
  // Gaps inside the table hold -1 too: a raw space gives -1, because byte 32 is written as U+0120.
  return cp < a.toByte.size() ? a.toByte[cp] : -1;
}

}  // namespace tokenizers::unicode
