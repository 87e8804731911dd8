// The two kinds of code block that can be shown as a live preview (a web
// page or an SVG image).
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "OrvaneCore/coding/RawValueEnum.hpp"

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

}  // namespace OrvaneCore
