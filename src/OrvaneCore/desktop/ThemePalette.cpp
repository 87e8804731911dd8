/*
 * Holds the standard and high-contrast palettes, with a light and a dark colour per tone, and the
 * colour arithmetic that measures them. minimumContrast pairs text tones with surfaces and asks
 * Contrast::ratio for each pair, which compares luminances computed from linearised channels.
 * Contrast::mix works on the stored bytes directly, without linearising.
 */
#include "OrvaneCore/desktop/ThemePalette.hpp"

#include <algorithm>
#include <cmath>

#include "OrvaneCore/coding/Hashing.hpp"

namespace OrvaneCore {

// Designated initialisers must keep the order in which the struct declares its members.
const ThemePalette ThemePalette::standard{
    .background = {0xFCF7E7, 0x100D09},
    .foreground = {0x120F0B, 0xF2EEE3},
    .card = {0xFFFFFC, 0x1E1A14},
    .muted = {0xF3EDD8, 0x28231C},
    .mutedForeground = {0x534C41, 0xAAA497},
    .ink = {0x120F0B, 0xE3DECF},
    .link = {0x1251CC, 0x71B4FF},
    .success = {0x007C36, 0x3BDF89},
    .warning = {0xBA3E00, 0xFF964B},
    .danger = {0xC50220, 0xFF756F},
};

// Background, card and muted equal the standard palette's, so the higher contrast comes from the
// text colours alone.
const ThemePalette ThemePalette::highContrast{
    .background = {0xFCF7E7, 0x100D09},
    .foreground = {0x000000, 0xFFFFFF},
    .card = {0xFFFFFC, 0x1E1A14},
    .muted = {0xF3EDD8, 0x28231C},
    .mutedForeground = {0x3A342B, 0xC9C4B8},
    .ink = {0x000000, 0xFFFFFF},
    .link = {0x0B3A99, 0x8CC2FF},
    .success = {0x005A27, 0x3BDF89},
    .warning = {0x8A2E00, 0xFFA564},
    .danger = {0x8F0017, 0xFF9A95},
};

const std::array<std::pair<std::string_view, RGBColour>, 13> ThemePalette::namedColours{{
    {"primary", 0xFCCF28},
    {"green", 0x33E78C},
    {"blue", 0x5FA7FF},
    {"pink", 0xFF9DEA},
    {"teal", 0x20A89B},
    {"orange", 0xFF9845},
    {"red", 0xFF7C7C},
    {"fitExcellent", 0x33E78C},
    {"fitComfortable", 0xBDEB58},
    {"fitAcceptable", 0xFFD32E},
    {"fitBorderline", 0xFFA146},
    {"fitTechnical", 0xFF7C7C},
    {"fitNone", 0xD5D0C8},
}};

const ThemePalette& ThemePalette::palette(bool highContrast) {
  // The parameter hides the static member of the same name, so the qualification is needed to
  // reach the palette.
  return highContrast ? ThemePalette::highContrast : ThemePalette::standard;
}

// Lists the tones that minimumContrast measures; ink is not among them, so a change to ink does
// not affect that result.
std::array<std::pair<std::string_view, ThemePalette::Tone>, 6> ThemePalette::textTones() const {
  return {{
      {"foreground", foreground},
      {"mutedForeground", mutedForeground},
      {"link", link},
      {"success", success},
      {"warning", warning},
      {"danger", danger},
  }};
}

double ThemePalette::minimumContrast() const {
  // White on black gives the highest possible ratio, 1.05 / 0.05 = 21, so starting there lets a
  // measured pair only lower the result.
  double lowest = 21;
  for (const auto& [name, text] : textTones())
    for (const auto& surface : surfaces()) {
      // Light is compared with light and dark with dark, since a text and its surface are shown in
      // the same mode.
      lowest = std::min(lowest, Contrast::ratio(text.light, surface.light));
      lowest = std::min(lowest, Contrast::ratio(text.dark, surface.dark));
    }
  return lowest;
}

namespace Contrast {
namespace {

double channel(RGBColour colour, int shift) { return static_cast<double>((colour >> shift) & 0xFF); }

// Undoes the sRGB curve, which is a straight line near black: byte 10 (about 0.039) takes the
// division, byte 11 (about 0.043) the power.
double linear(double byte) {
  const double c = byte / 255;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double relativeLuminance(RGBColour colour) {
  return 0.2126 * linear(channel(colour, 16)) + 0.7152 * linear(channel(colour, 8)) +
         0.0722 * linear(channel(colour, 0));
}

double ratio(RGBColour a, RGBColour b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  // Putting the brighter colour on top makes the argument order irrelevant and the ratio at least
  // 1; the added 0.05 prevents division by zero for black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

RGBColour mix(RGBColour first, RGBColour second, double amount) {
  // NaN needs its own case because clamp would let it through to lround; it counts as 0 and gives
  // the second colour.
  const double t = std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, 1.0);
  RGBColour result = 0;
  for (int shift : {16, 8, 0}) {
    const double value = t * channel(first, shift) + (1 - t) * channel(second, shift);
    // The weighted mean stays within 0 to 255, so the rounded value cannot spill into the next
    // channel. Half of 0xFF and 0x00 is 127.5, which rounds to 0x80.
    result |= static_cast<RGBColour>(std::lround(value)) << shift;
  }
  return result;
}

}  // namespace Contrast
}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::ThemePalette::Tone>::operator()(const OrvaneCore::ThemePalette::Tone& tone) const {
  return OrvaneCore::hashFields(tone.light, tone.dark);
}

std::size_t std::hash<OrvaneCore::ThemePalette>::operator()(const OrvaneCore::ThemePalette& p) const {
  std::size_t seed = 0;
  for (const auto& tone : {p.background, p.foreground, p.card, p.muted, p.mutedForeground, p.ink, p.link, p.success,
                           p.warning, p.danger}) {
    OrvaneCore::hashCombine(seed, OrvaneCore::hashOf(tone.light));
    OrvaneCore::hashCombine(seed, OrvaneCore::hashOf(tone.dark));
  }
  return seed;
}
