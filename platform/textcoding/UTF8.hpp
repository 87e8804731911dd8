// UTF-8 checks for every layer: whether bytes are well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), and a lossy
// conversion that replaces what is not.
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

// Appends the UTF-8 form of a code point (up to U+10FFFF) to `out`.
void appendUTF8(std::string& out, char32_t c);

}  // namespace textcoding
