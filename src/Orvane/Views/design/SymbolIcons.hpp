// The symbol names that view models carry ("xmark.circle", "doc.text", …)
// mapped to icons on Linux: a symbolic icon of the Adwaita theme where one
// fits, else a small SVG drawn for the program (in the resources under
// :/qt/qml/Orvane/Views/symbols). Icons are drawn recoloured with the
// palette by the "symbol" image provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace OrvaneViews {

struct SymbolIcon {
  enum class Source { theme, program };
  Source source = Source::theme;
  std::string_view file;  // theme icon name, or program SVG name without ".svg"
};

// The icon of a symbol name; nothing for a name without a mapping.
std::optional<SymbolIcon> symbolIcon(std::string_view symbol);
// The SVG file of a symbol: the theme's file found in the XDG data folders,
// or the program's resource path. Empty when nothing maps or is installed.
std::string symbolFile(std::string_view symbol);

}  // namespace OrvaneViews
