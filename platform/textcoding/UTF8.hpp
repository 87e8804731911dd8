// The UTF-8 of every layer: whether bytes are well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), a lossy conversion that
// replaces what is not, the one decoder of code points and the one encoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textcoding {

bool isValidUTF8(std::string_view bytes);

// Valid text passes unchanged; each maximal invalid subsequence becomes one
// U+FFFD, the replacement the Unicode standard recommends (ICU and browsers
// count the same way).
std::string toValidUTF8(std::string_view bytes);

// Bytes of the well-formed sequence that starts at `pos` (its code point in
// `codePoint`), or 0 when none starts there.
std::size_t validUTF8SequenceLength(std::string_view bytes, std::size_t pos, char32_t& codePoint);

// The code point of the well-formed sequence at `pos` and its bytes; a byte
// that starts none reads as U+FFFD, one byte long. `pos` is within `bytes`.
struct DecodedCodePoint {
  char32_t codePoint = 0;
  std::size_t length = 0;
};
DecodedCodePoint decodeUTF8At(std::string_view bytes, std::size_t pos);

inline constexpr char32_t replacementCodePoint = 0xFFFD;

// The bytes at the end that begin a well-formed sequence cut short (1 to 3),
// which a reader of a stream keeps until the rest arrives; 0 when the end is
// no such beginning.
std::size_t incompleteUTF8Tail(std::string_view bytes);

// Appends the UTF-8 form of a code point to `out`; a value that is no
// Unicode scalar value (a surrogate, or above U+10FFFF) becomes U+FFFD.
void appendUTF8(std::string& out, char32_t c);

}  // namespace textcoding
