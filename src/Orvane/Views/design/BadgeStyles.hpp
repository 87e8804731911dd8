// What the fit badge shows for each verdict of the fit estimate: a symbol, a
// text and a fill of the verdict scale, changing together.
#pragma once

#include <string_view>

#include <FitKit/FitLabel.hpp>

#include <Orvane/Views/design/PaletteColours.hpp>

namespace OrvaneViews {

struct FitBadgeStyle {
  std::string_view symbol;
  std::string_view text;
  RGBColour fill = 0;
  bool operator==(const FitBadgeStyle&) const = default;
};

FitBadgeStyle fitBadgeStyle(FitKit::FitLabel label);

}  // namespace OrvaneViews
