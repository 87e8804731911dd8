/*
 * Judges whether raw bytes are text, converts them to UTF-8 and turns UTF-8 back into a chosen
 * encoding. Sniffer takes the bytes in pieces: feed holds them until decide can pick a mode from
 * the mark, take gathers evidence for that mode, and finish gives the verdict. StreamDecoder needs
 * that verdict to produce the text, also piece by piece, and decode runs the two in turn over a
 * whole buffer. data goes the opposite way, and unencodableCharacters calls it on one character at
 * a time.
 */
#include <AgentKit/files/TextFileEncoding.hpp>

#include <textcoding/UTF8.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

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

// A zero byte below this offset rules out a file without a mark; a later one still leaves UTF-8
// possible but excludes the single-byte encodings.
constexpr std::size_t zeroScanBytes = 8192;

// Tab, line feed, vertical tab, form feed, carriage return and escape pass as ordinary text. What
// counts here feeds the one-in-a-hundred limits of looksLikeText and Sniffer::finish.
bool isControl(char32_t c) {
  bool allowed = c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 27;
  return (c < 32 && !allowed) || c == 127 || (c >= 128 && c <= 159);
}

char32_t singleByte(unsigned char b, bool windows1252) {
  return windows1252 && b >= 0x80 && b <= 0x9F ? cp1252High[b - 0x80] : static_cast<char32_t>(b);
}

// U+20AC sits at index 0 of the table and becomes byte 80; U+0081 maps back to 81, while U+0080 is
// not in the table and gives nothing.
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

// The match is exact, case included. An encoding left out of allCases would not be found even if
// rawValue named it.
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

// One control among 100 scalars passes, one among 99 does not, and an empty text passes because 0
// >= 0.
bool looksLikeText(std::u32string_view scalars) {
  std::size_t controls = 0;
  for (char32_t c : scalars) {
    if (c == 0) return false;
    if (isControl(c)) ++controls;
  }
  return scalars.size() >= 100 * controls;
}

bool hasASCII(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A zero length can mean a bad sequence or one not yet complete, so up to three bytes wait in
// carry until four are at hand to settle it. Whoever reads ok must also check that carry is empty,
// since a bad tail may still sit there.
void Sniffer::UTF8Check::feed(std::string_view bytes) {
  if (!ok) return;
  char32_t codePoint = 0;
  std::size_t i = 0;
  if (!carry.empty()) {
    std::string joined = carry + std::string(bytes.substr(0, 4 - carry.size()));
    std::size_t length = textcoding::validUTF8SequenceLength(joined, 0, codePoint);
    if (length == 0) {
      if (joined.size() < 4 && joined.size() == carry.size() + bytes.size()) {
        carry = joined;  // still too short to tell
        return;
      }
      ok = false;
      return;
    }
    // The bytes of this piece that completed the carried sequence. With E2 82 carried and AC 41
    // arriving, length is 3 and i starts at 1, on the 41.
    i = length - carry.size();
    carry.clear();
  }
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = textcoding::validUTF8SequenceLength(bytes, i, codePoint);
    if (length == 0) {
      if (bytes.size() - i < 4) {
        carry = std::string(bytes.substr(i));
        return;
      }
      ok = false;
      return;
    }
    i += length;
  }
}

// Pieces gather in head_ until there are four bytes, the length of the longest mark decide tests.
// The piece that completes them is already in head_, so passing it to take here as well would
// count it twice.
void Sniffer::feed(std::string_view bytes) {
  if (mode_ == Mode::failed || bytes.empty()) return;
  if (mode_ == Mode::undecided) {
    head_.append(bytes);
    if (head_.size() < 4) return;
    decide();
    return;
  }
  take(bytes);
}

// Gets at least four bytes from feed, or fewer from finish when the input is short; an empty input
// becomes plain. total_ starts at the mark's length because take sees just the bytes after it.
void Sniffer::decide() {
  std::string_view head = head_;
  if (head.starts_with("\xEF\xBB\xBF")) {
    mode_ = Mode::utf8BOM;
    head.remove_prefix(3);
    total_ = 3;
  } else if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
    // FF FE 00 00 is the UTF-32 little-endian mark, which begins like the UTF-16 one and must be
    // told apart first.
    if (head.starts_with(std::string_view("\xFF\xFE\0\0", 4))) {
      mode_ = Mode::failed;
      return;
    }
    mode_ = head[0] == '\xFF' ? Mode::utf16LE : Mode::utf16BE;
    head.remove_prefix(2);
    total_ = 2;
  } else {
    mode_ = Mode::plain;
  }
  std::string rest(head);
  head_.clear();
  take(rest);
}

// What must outlast a piece sits in members: half a unit in unitCarry_, a high surrogate in
// pendingHigh_, a cut sequence in utf8_. The result therefore does not depend on where the pieces
// are cut.
void Sniffer::take(std::string_view bytes) {
  const std::uint64_t before = total_;
  total_ += bytes.size();
  switch (mode_) {
    case Mode::utf8BOM:
      if (bytes.find('\0') != std::string_view::npos)
        mode_ = Mode::failed;
      else
        utf8_.feed(bytes);
      break;
    case Mode::utf16LE:
    case Mode::utf16BE: {
      bool little = mode_ == Mode::utf16LE;
      std::size_t i = 0;
      auto unitAt = [&](unsigned char a, unsigned char b) -> char32_t { return little ? (b << 8 | a) : (a << 8 | b); };
      while (i < bytes.size()) {
        char32_t unit;
        if (!unitCarry_.empty()) {
          unit = unitAt(static_cast<unsigned char>(unitCarry_[0]), static_cast<unsigned char>(bytes[i]));
          unitCarry_.clear();
          i += 1;
        } else if (i + 1 < bytes.size()) {
          unit = unitAt(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]));
          i += 2;
        } else {
          unitCarry_ = std::string(1, bytes[i]);
          break;
        }
        char32_t scalar;
        // A high surrogate needs a low one right after it: D83D then DE00 gives 10000 + F400 + 200
        // = 1F600 hex. Another unit in second place, or a low surrogate alone, means the bytes are
        // not text.
        if (pendingHigh_) {
          if (unit < 0xDC00 || unit > 0xDFFF) {
            mode_ = Mode::failed;
            return;
          }
          scalar = 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00);
          pendingHigh_ = 0;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
          pendingHigh_ = unit;
          continue;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          mode_ = Mode::failed;
          return;
        } else {
          scalar = unit;
        }
        if (scalar == 0) {
          mode_ = Mode::failed;
          return;
        }
        ++scalars_;
        if (isControl(scalar)) ++controls_;
        if (scalar < 0x80) sawASCII_ = true;
      }
      break;
    }
    case Mode::plain:
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0) {
          sawZero_ = true;
          if (before + i < zeroScanBytes) zeroNearStart_ = true;
        } else if (b >= 0x80 && b <= 0x9F) {
          // The two counts part here: byte 93 is a control in Latin-1 but a quotation mark in
          // Windows-1252, while 81 is a control in both.
          sawC1_ = true;
          ++controlsLatin1_;
          if (isControl(cp1252High[b - 0x80])) ++controls1252_;
        } else if (isControl(b)) {
          ++controlsLatin1_;
          ++controls1252_;
        }
      }
      if (zeroNearStart_)
        mode_ = Mode::failed;
      else
        utf8_.feed(bytes);
      break;
    default: break;
  }
}

std::optional<TextFileEncoding> Sniffer::finish() {
  if (mode_ == Mode::undecided) decide();
  switch (mode_) {
    case Mode::utf8BOM:
      if (utf8_.ok && utf8_.carry.empty()) return TextFileEncoding::utf8BOM;
      return std::nullopt;
    case Mode::utf16LE:
    case Mode::utf16BE:
      if (total_ % 2 != 0 || pendingHigh_ || !unitCarry_.empty()) return std::nullopt;
      if (scalars_ < 100 * controls_) return std::nullopt;
      // UTF-16 without a single ASCII character is refused; a file holding just the mark has no
      // scalars and passes.
      if (scalars_ > 0 && !sawASCII_) return std::nullopt;
      return mode_ == Mode::utf16LE ? TextFileEncoding::utf16LE : TextFileEncoding::utf16BE;
    case Mode::plain:
      // UTF-8 is tried first because it can fail, whereas the single-byte encodings give a meaning
      // to each byte. A pure ASCII or empty file therefore ends as utf8.
      if (utf8_.ok && utf8_.carry.empty()) return TextFileEncoding::utf8;
      if (!allowSingleByte_ || sawZero_) return std::nullopt;
      // Bytes from 80 to 9F point to Windows-1252, provided controls stay within the limit: 300
      // bytes may hold three.
      if (sawC1_ && total_ >= 100 * controls1252_) return TextFileEncoding::windows1252;
      if (total_ >= 100 * controlsLatin1_) return sawC1_ ? TextFileEncoding::windows1252 : TextFileEncoding::latin1;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Appends to out. The mark is dropped by count, not by content, so encoding_ has to match the
// bytes: for utf8BOM, pieces of one and five bytes lose one and two.
void StreamDecoder::feed(std::string_view bytes, std::string& out) {
  // Drop the mark, which may itself arrive in pieces.
  std::size_t markBytes = encoding_ == TextFileEncoding::utf8BOM                                             ? 3
                          : encoding_ == TextFileEncoding::utf16LE || encoding_ == TextFileEncoding::utf16BE ? 2
                                                                                                             : 0;
  if (seen_ < markBytes) {
    std::size_t skip = std::min<std::size_t>(markBytes - seen_, bytes.size());
    seen_ += skip;
    bytes.remove_prefix(skip);
  }
  seen_ += bytes.size();
  switch (encoding_) {
    case TextFileEncoding::utf8:
    case TextFileEncoding::utf8BOM: {
      std::string joined = carry_ + std::string(bytes);
      // Keep a sequence cut at the end for the next piece.
      const std::size_t keep = textcoding::incompleteUTF8Tail(joined);
      carry_ = joined.substr(joined.size() - keep);
      joined.erase(joined.size() - keep);
      out += textcoding::isValidUTF8(joined) ? joined : textcoding::toValidUTF8(joined);
      break;
    }
    case TextFileEncoding::utf16LE:
    case TextFileEncoding::utf16BE: {
      bool little = encoding_ == TextFileEncoding::utf16LE;
      std::string joined = carry_ + std::string(bytes);
      std::size_t i = 0;
      for (; i + 1 < joined.size(); i += 2) {
        auto a = static_cast<unsigned char>(joined[i]), b = static_cast<unsigned char>(joined[i + 1]);
        char32_t unit = little ? (b << 8 | a) : (a << 8 | b);
        if (pendingHigh_) {
          char32_t high = pendingHigh_;
          pendingHigh_ = 0;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            textcoding::appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
            continue;
          }
          // The waiting high surrogate had no partner. The present unit is then handled on its own
          // below, so a second high surrogate becomes the pending one.
          textcoding::appendUTF8(out, 0xFFFD);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
          pendingHigh_ = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
          textcoding::appendUTF8(out, 0xFFFD);
        else
          textcoding::appendUTF8(out, unit);
      }
      carry_ = joined.substr(i);
      break;
    }
    case TextFileEncoding::latin1:
    case TextFileEncoding::windows1252:
      for (char c : bytes)
        textcoding::appendUTF8(out,
                               singleByte(static_cast<unsigned char>(c), encoding_ == TextFileEncoding::windows1252));
      break;
  }
}

// Whatever is left half done becomes a single U+FFFD. seen_ is not reset, so another text needs a
// new decoder.
void StreamDecoder::finish(std::string& out) {
  if (pendingHigh_ || !carry_.empty()) textcoding::appendUTF8(out, 0xFFFD);
  pendingHigh_ = 0;
  carry_.clear();
}

std::optional<Decoded> decode(std::string_view bytes, bool allowSingleByte) {
  Sniffer sniffer(allowSingleByte);
  sniffer.feed(bytes);
  auto encoding = sniffer.finish();
  if (!encoding) return std::nullopt;
  Decoded decoded{{}, *encoding};
  decoded.text.reserve(bytes.size());
  StreamDecoder decoder(*encoding);
  decoder.feed(bytes, decoded.text);
  decoder.finish(decoded.text);
  return decoded;
}

// The two UTF-8 cases copy the text unchecked; the others need its code points and give nothing
// for invalid UTF-8.
std::optional<std::string> data(TextFileEncoding encoding, std::string_view text) {
  switch (encoding) {
    case TextFileEncoding::utf8: return std::string(text);
    case TextFileEncoding::utf8BOM: return "\xEF\xBB\xBF" + std::string(text);
    default: break;
  }
  if (!textcoding::isValidUTF8(text)) return std::nullopt;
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
        // Splits into a surrogate pair: 1F600 less 10000 is F600, whose upper bits 3D give D83D
        // and whose low ten bits 200 give DE00.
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
    // One character without a form voids the whole result, so a caller does not get partly encoded
    // text.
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
    // Each character is tested whole, so e followed by U+0301 is one entry for Latin-1, though the
    // e alone would fit.
    if (!data(encoding, c)) {
      out.push_back(std::move(c));
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace AgentKit::TextFileEncodings
