/*
 * Turns counts, fractions, seconds and time points into short display strings, keeping no state
 * between calls. Integers and percentages are formatted through one shared locale helper;
 * durations and relative dates are put together from plain integers and fixed English words.
 */
#include <Orvane/Views/models/ShownNumbers.hpp>

#include <algorithm>
#include <cmath>

#include <QLocale>

namespace OrvaneViews {

namespace {

// The C locale omits group separators, so US English replaces it, and the omit option is cleared
// for whichever locale is used.
QLocale shownLocale() {
  QLocale locale;
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
  return locale;
}

std::string counted(std::int64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
}

}  // namespace

std::string groupedInteger(std::int64_t value) {
  return shownLocale().toString(static_cast<qlonglong>(value)).toStdString();
}

std::string percentText(double fraction) {
  // Clamping would let NaN through, so it becomes 0 first; infinity also shows as 0%, not 100%.
  if (!std::isfinite(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  return shownLocale().toString(std::round(fraction * 100), 'f', 0).toStdString() + "%";
}

std::string timeLeftText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Capped before the cast, since converting a double beyond the int64 range is undefined.
  const auto whole = static_cast<std::int64_t>(std::min(seconds, 1e15));
  std::int64_t first = 0, second = 0;
  const char* units[2];
  if (whole >= 3600) {
    first = whole / 3600;
    second = (whole % 3600) / 60;
    units[0] = "h";
    units[1] = "m";
  } else {
    first = whole / 60;
    second = whole % 60;
    units[0] = "m";
    units[1] = "s";
  }
  std::string text;
  if (first > 0) text = std::to_string(first) + units[0];
  // With both units zero the second still shows, so 0 gives "0s" rather than an empty text, while
  // 3600 gives just "1h".
  if (second > 0 || first == 0) {
    if (!text.empty()) text += " ";
    text += std::to_string(second) + units[1];
  }
  return text;
}

// Counts elapsed time, not calendar days: 24 to under 48 hours is "yesterday". Divisions round
// down, so 20 days give 20 / 7 = 2 weeks.
std::string relativeDateText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - std::min(date, now)).count();
  constexpr std::int64_t minute = 60, hour = 3600, day = 86'400;
  if (seconds < minute) return "now";
  if (seconds < hour) return counted(seconds / minute, "minute");
  if (seconds < day) return counted(seconds / hour, "hour");
  const std::int64_t days = seconds / day;
  if (days == 1) return "yesterday";
  if (days < 7) return counted(days, "day");
  if (days < 14) return "last week";
  if (days < 30) return counted(days / 7, "week");
  if (days < 60) return "last month";
  if (days < 365) return counted(days / 30, "month");
  if (days < 730) return "last year";
  return counted(days / 365, "year");
}

}  // namespace OrvaneViews
