// Boundaries of user-perceived characters (extended grapheme clusters) in
// UTF-8 text, so that texts are cut and counted between characters, never
// inside one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace LMCommon {

// Byte offsets where each character starts, followed by the text's size;
// just {0} for an empty text. A byte that starts no valid sequence is a
// character of its own.
std::vector<std::size_t> graphemeClusterBoundaries(std::string_view text);

// How many characters the text holds.
std::size_t graphemeClusterCount(std::string_view text);

// The last character of a non-empty text (empty for an empty text).
std::string_view lastGraphemeCluster(std::string_view text);

}  // namespace LMCommon
