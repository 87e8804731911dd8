// Which fenced code blocks of a reply are documents that can be previewed
// as a web page or an SVG drawing. The sealed preview page itself is built
// elsewhere; this holds only the detection rules the segmenter asks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "OrvaneCore/richtext/ArtifactKind.hpp"

namespace OrvaneCore::ArtifactPage {

// The largest artifact source in UTF-8 bytes.
inline constexpr std::size_t maxSourceBytes = 500000;

// The kind of preview for a block with fence word `language` (any case) and
// text `source`; nothing when the block stays ordinary code.
std::optional<ArtifactKind> kind(std::string_view language, std::string_view source);

}  // namespace OrvaneCore::ArtifactPage
