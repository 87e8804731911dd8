/*
 * Maps the appearance and accent choices to their labels, system names and colours, and moves text
 * size and interface scale along fixed lists of steps. Numbers from elsewhere come in through the
 * two snapping functions, which replace unusable values with the standard before nearestStep picks
 * an entry. Stepping goes through stepUp and stepDown, which also end in nearestStep, so both
 * yield a listed step even from a value set directly. No function here changes shared state.
 */
#include "OrvaneCore/desktop/Appearance.hpp"

#include <cmath>
#include <cstdio>
#include <span>

#include "OrvaneCore/coding/Hashing.hpp"
#include "OrvaneCore/text/TextUnits.hpp"
#include "OrvaneCore/desktop/ThemePalette.hpp"

namespace OrvaneCore {
namespace {

// Keeps a step only when it is strictly nearer than the one kept so far, so
// the lower step wins a tie.
double nearestStep(std::span<const double> steps, double target) {
  // The search starts from the first entry, so the list must not be empty. A NaN target makes each
  // comparison false and leaves this entry as the result.
  double best = steps.front();
  for (double step : steps)
    if (std::abs(step - target) < std::abs(best - target)) best = step;
  return best;
}

// Relies on ascending steps: the first one above the value is its neighbour. Text size 15 goes to
// 16 and an unlisted 21 to 22, while 28 has nothing above it and stays 28.
double stepUp(std::span<const double> steps, double value) {
  for (double step : steps)
    if (step > value) return nearestStep(steps, step);
  return nearestStep(steps, value);
}

// Walks the list backwards so that the first smaller step is the closest one: 20 goes to 18, and
// the smallest step, 12, stays where it is.
double stepDown(std::span<const double> steps, double value) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (*it < value) return nearestStep(steps, *it);
  return nearestStep(steps, value);
}

bool isPositiveFinite(double value) { return std::isfinite(value) && value > 0; }

// A whole number without a fraction; printing (rather than converting to an
// integer) stays defined for values set directly out of range.
std::string wholeNumber(double value) {
  // The largest double prints 309 digits, so 400 characters hold any finite value with its sign
  // and terminator.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", value + 0.0);  // + 0.0 turns -0 into 0
  return text;
}

}  // namespace

std::array<AppearanceChoice, 3> allAppearanceChoices() {
  return {AppearanceChoice::system, AppearanceChoice::light, AppearanceChoice::dark};
}

std::string_view title(AppearanceChoice choice) {
  switch (choice) {
    case AppearanceChoice::system: return "Match the computer";
    case AppearanceChoice::light: return "Light";
    case AppearanceChoice::dark: return "Dark";
  }
  return {};
}

std::optional<std::string_view> appearanceName(AppearanceChoice choice) {
  switch (choice) {
    case AppearanceChoice::system: return std::nullopt;
    case AppearanceChoice::light: return "NSAppearanceNameAqua";
    case AppearanceChoice::dark: return "NSAppearanceNameDarkAqua";
  }
  return std::nullopt;
}

std::array<AccentChoice, 7> allAccentChoices() {
  using A = AccentChoice;
  return {A::yellow, A::green, A::blue, A::pink, A::orange, A::teal, A::graphite};
}

std::string_view title(AccentChoice choice) {
  switch (choice) {
    case AccentChoice::yellow: return "Yellow";
    case AccentChoice::green: return "Green";
    case AccentChoice::blue: return "Blue";
    case AccentChoice::pink: return "Pink";
    case AccentChoice::orange: return "Orange";
    case AccentChoice::teal: return "Teal";
    case AccentChoice::graphite: return "Graphite";
  }
  return {};
}

RGBColour colour(AccentChoice choice) {
  switch (choice) {
    case AccentChoice::yellow: return 0xFCCF28;
    case AccentChoice::green: return 0x33E78C;
    case AccentChoice::blue: return 0x5FA7FF;
    case AccentChoice::pink: return 0xFF9DEA;
    case AccentChoice::orange: return 0xFF9845;
    case AccentChoice::teal: return 0x20A89B;
    case AccentChoice::graphite: return 0xD5D0C8;
  }
  return 0;
}

AccentChoice accentChoice(std::optional<std::string_view> storedValue) {
  if (!storedValue) return AccentChoice::yellow;
  // The raw values in the table are lower case, so a stored "Teal" has to be lowered before the
  // lookup.
  return fromRawValue<AccentChoice>(TextUnits::lowercased(*storedValue)).value_or(AccentChoice::yellow);
}

RGBColour mixed(AccentChoice choice, RGBColour other, double amount) {
  return Contrast::mix(colour(choice), other, amount);
}

TextSize TextSize::standard() { return {nearestStep(steps, 15)}; }

TextSize TextSize::snapping(double points) {
  // Checked before the search because nearestStep would turn NaN, and infinity too, into the
  // smallest step instead of the standard size.
  if (!isPositiveFinite(points)) return standard();
  return {nearestStep(steps, points)};
}

TextSize TextSize::larger() const { return {stepUp(steps, points)}; }
TextSize TextSize::smaller() const { return {stepDown(steps, points)}; }
// Exact comparison of doubles works here because listed sizes are copied from the steps, not
// calculated.
bool TextSize::isStandard() const { return points == standard().points; }
// Two points below the main text but at least 11: size 15 gives 13, and size 12 gives 11 rather
// than 10.
double TextSize::secondary() const { return std::max(points - 2, 11.0); }
// Three points below with a floor of 10, so sizes 12 and 13 both give 10.
double TextSize::caption() const { return std::max(points - 3, 10.0); }
double TextSize::relativeScale() const { return points / standard().points; }

// Cutting the fraction first matters because "%.0f" rounds: 15.9 set directly shows "15 pt", not
// "16 pt".
std::string TextSize::displayText() const { return wholeNumber(std::trunc(points)) + " pt"; }

InterfaceScale InterfaceScale::standard() { return {nearestStep(steps, 1.0)}; }

InterfaceScale InterfaceScale::snapping(double factor) {
  if (!isPositiveFinite(factor)) return standard();
  return {nearestStep(steps, factor)};
}

InterfaceScale InterfaceScale::larger() const { return {stepUp(steps, factor)}; }
InterfaceScale InterfaceScale::smaller() const { return {stepDown(steps, factor)}; }
bool InterfaceScale::isStandard() const { return factor == standard().factor; }

// Doubling before rounding and halving afterwards gives the half steps: 13 at factor 1.1 is 14.3,
// doubled 28.6, rounded 29, and so 14.5.
double InterfaceScale::scaled(double length) const { return std::round(length * factor * 2) / 2; }

std::string InterfaceScale::displayText() const { return wholeNumber(std::round(factor * 100)) + "%"; }

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::TextSize>::operator()(const OrvaneCore::TextSize& size) const {
  return OrvaneCore::hashOf(size.points);
}

std::size_t std::hash<OrvaneCore::InterfaceScale>::operator()(const OrvaneCore::InterfaceScale& scale) const {
  return OrvaneCore::hashOf(scale.factor);
}
