// The two kinds of code block that can be shown as a live preview (a web
// page or an SVG image), and the word splitting the code highlighter uses on
// a code block's language tag.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvaneCore/RawValueEnum.hpp"

namespace OrvaneCore {

enum class ArtifactKind { html, svg };

template <>
struct RawValues<ArtifactKind> {
  static constexpr std::string_view typeName = "ArtifactKind";
  static constexpr std::array<std::pair<ArtifactKind, std::string_view>, 2> table{{
      {ArtifactKind::html, "html"},
      {ArtifactKind::svg, "svg"},
  }};
};

constexpr std::string_view label(ArtifactKind kind) { return kind == ArtifactKind::html ? "Web page" : "Image"; }

namespace SyntaxTokenizer {

// Cuts a language tag at spaces, commas, "{" and ":", at most `maxSplits`
// times (a negative count means no limit); the pieces view into `text`.
std::vector<std::string_view> splitLanguageTag(std::string_view text, std::int64_t maxSplits, bool dropEmpty);

}  // namespace SyntaxTokenizer

}  // namespace OrvaneCore
