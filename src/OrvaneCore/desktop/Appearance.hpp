// The appearance settings the user picks: light or dark mode, the accent
// colour, the size of chat text and the overall interface scale, each with its
// allowed values, default, labels and stepping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

// A colour as 0xRRGGBB.
using RGBColour = std::uint32_t;

enum class AppearanceChoice { system, light, dark };

template <>
struct RawValues<AppearanceChoice> {
  using K = AppearanceChoice;
  static constexpr std::string_view typeName = "AppearanceChoice";
  static constexpr std::array<std::pair<K, std::string_view>, 3> table{{
      {K::system, "system"},
      {K::light, "light"},
      {K::dark, "dark"},
  }};
};

std::array<AppearanceChoice, 3> allAppearanceChoices();
std::string_view title(AppearanceChoice choice);
// The system appearance to apply; nothing for `system`, which follows the
// desktop.
std::optional<std::string_view> appearanceName(AppearanceChoice choice);

enum class AccentChoice { yellow, green, blue, pink, orange, teal, graphite };

template <>
struct RawValues<AccentChoice> {
  using K = AccentChoice;
  static constexpr std::string_view typeName = "AccentChoice";
  static constexpr std::array<std::pair<K, std::string_view>, 7> table{{
      {K::yellow, "yellow"},
      {K::green, "green"},
      {K::blue, "blue"},
      {K::pink, "pink"},
      {K::orange, "orange"},
      {K::teal, "teal"},
      {K::graphite, "graphite"},
  }};
};

std::array<AccentChoice, 7> allAccentChoices();
std::string_view title(AccentChoice choice);
RGBColour colour(AccentChoice choice);
// The accent a stored setting names, letter case ignored; yellow when the
// setting is absent or names no accent.
AccentChoice accentChoice(std::optional<std::string_view> storedValue);
// The accent colour mixed with `other` (the accent weighted by `amount`).
RGBColour mixed(AccentChoice choice, RGBColour other, double amount);

// The size of chat text in points, one of a fixed list of steps.
struct TextSize {
  double points = 15;

  static constexpr std::array<double, 11> steps{12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 28};
  static TextSize standard();
  // The step nearest to `points` (the lower one on a tie); the standard
  // size for a value that is not a positive finite number.
  static TextSize snapping(double points);

  TextSize larger() const;
  TextSize smaller() const;
  bool isLargest() const { return points == steps.back(); }
  bool isSmallest() const { return points == steps.front(); }
  bool isStandard() const;

  double secondary() const;
  double caption() const;
  double heading() const { return points + 2; }
  double relativeScale() const;
  // The whole points and " pt" ("15 pt").
  std::string displayText() const;

  bool operator==(const TextSize&) const = default;
};

// The overall interface scale factor, one of a fixed list of steps.
struct InterfaceScale {
  double factor = 1.0;

  static constexpr std::array<double, 6> steps{0.9, 1.0, 1.1, 1.2, 1.35, 1.5};
  static InterfaceScale standard();
  static InterfaceScale snapping(double factor);

  InterfaceScale larger() const;
  InterfaceScale smaller() const;
  bool isLargest() const { return factor == steps.back(); }
  bool isSmallest() const { return factor == steps.front(); }
  bool isStandard() const;

  // `length` times the factor, to the nearest half.
  double scaled(double length) const;
  // The factor as a whole percentage ("135%").
  std::string displayText() const;

  bool operator==(const InterfaceScale&) const = default;
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::TextSize> {
  std::size_t operator()(const OrvaneCore::TextSize& size) const;
};

template <>
struct std::hash<OrvaneCore::InterfaceScale> {
  std::size_t operator()(const OrvaneCore::InterfaceScale& scale) const;
};
