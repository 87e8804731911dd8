// Whether a file's bytes are text, and in which encoding: UTF-8 with or
// without a byte-order mark, UTF-16 with a mark, or an old single-byte
// Western encoding. Text is decoded for the tools that read and encoded back
// in the same encoding by the tools that write, so an edit never converts a
// file silently. Bytes that do not decode are what the tools call binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

enum class TextFileEncoding { utf8, utf8BOM, utf16LE, utf16BE, latin1, windows1252 };

namespace TextFileEncodings {

inline constexpr TextFileEncoding allCases[] = {TextFileEncoding::utf8,    TextFileEncoding::utf8BOM,
                                                TextFileEncoding::utf16LE, TextFileEncoding::utf16BE,
                                                TextFileEncoding::latin1,  TextFileEncoding::windows1252};

std::string_view rawValue(TextFileEncoding encoding);
std::optional<TextFileEncoding> fromRawValue(std::string_view text);
// "UTF-8", "UTF-16 little-endian", "Windows-1252", ...
std::string_view displayName(TextFileEncoding encoding);

struct Decoded {
  std::string text;  // UTF-8
  TextFileEncoding encoding;
  bool operator==(const Decoded&) const = default;
};

// Decides, from a file's bytes given in pieces of any size, whether they are
// text and in which encoding, exactly as `decode` does over the whole, so a
// large file can be judged in bounded memory.
class Sniffer {
 public:
  explicit Sniffer(bool allowSingleByte) : allowSingleByte_(allowSingleByte) {}
  void feed(std::string_view bytes);
  // Nothing when the bytes were not text.
  std::optional<TextFileEncoding> finish();
  // Already known not to be text: no more bytes need be read.
  bool failed() const { return mode_ == Mode::failed; }

 private:
  enum class Mode { undecided, utf8BOM, utf16LE, utf16BE, plain, failed };
  struct UTF8Check {
    std::string carry;  // a sequence cut by the end of a piece
    bool ok = true;
    void feed(std::string_view bytes);
  };
  void decide();
  void take(std::string_view bytes);

  bool allowSingleByte_;
  Mode mode_ = Mode::undecided;
  std::string head_;  // bytes kept until the mark is known
  std::uint64_t total_ = 0;
  UTF8Check utf8_;
  // UTF-16
  std::string unitCarry_;
  char32_t pendingHigh_ = 0;
  std::uint64_t scalars_ = 0, controls_ = 0;
  bool sawASCII_ = false;
  // no mark
  bool zeroNearStart_ = false, sawZero_ = false, sawC1_ = false;
  std::uint64_t controls1252_ = 0, controlsLatin1_ = 0;
};

// Turns the bytes of a text in a known encoding, given in pieces, into UTF-8
// (the mark dropped). Malformed input, which a file changed since it was
// judged can hold, becomes U+FFFD.
class StreamDecoder {
 public:
  explicit StreamDecoder(TextFileEncoding encoding) : encoding_(encoding) {}
  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  TextFileEncoding encoding_;
  std::uint64_t seen_ = 0;
  std::string carry_;
  char32_t pendingHigh_ = 0;
};

// Nothing when the bytes are not text. Windows-1252 decoding maps the five
// bytes the code page leaves undefined (81, 8D, 8F, 90, 9D) to the C1
// controls of the same number, so such files round-trip byte for byte.
std::optional<Decoded> decode(std::string_view bytes, bool allowSingleByte);
// The text's bytes in the encoding, mark included; nothing when a character
// has no form in it (or the text is not UTF-8, for UTF-16).
std::optional<std::string> data(TextFileEncoding encoding, std::string_view text);
// The distinct characters (user-perceived) that the encoding cannot hold, in
// order of first appearance, at most `limit`.
std::vector<std::string> unencodableCharacters(TextFileEncoding encoding, std::string_view text, std::size_t limit);
// At most one control character per hundred scalars, and no 0.
bool looksLikeText(std::u32string_view scalars);
bool hasASCII(std::string_view text);

}  // namespace TextFileEncodings
}  // namespace AgentKit
