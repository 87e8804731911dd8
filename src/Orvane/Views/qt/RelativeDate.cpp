/*
 * Turns the distance between two moments into a localised phrase: the size of the distance picks
 * the unit, the signed and rounded count gives the direction, and ICU words it.
 */
#include <Orvane/Views/qt/RelativeDate.hpp>

#include <cmath>

#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

namespace OrvaneViews {

QString localRelativeDate(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(when - now).count();
  const double magnitude = std::abs(seconds);
  double offset = 0;
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  // The unit is chosen before rounding, so a count can reach the next unit's size: 3599 seconds
  // give 60 minutes, not 1 hour. Past moments are negative: -90000 seconds give -1 day,
  // "yesterday" in English.
  if (magnitude < 60) {
    offset = std::round(seconds);
  } else if (magnitude < 3600) {
    offset = std::round(seconds / 60), unit = UDAT_REL_UNIT_MINUTE;
  } else if (magnitude < 86400) {
    offset = std::round(seconds / 3600), unit = UDAT_REL_UNIT_HOUR;
  } else if (magnitude < 7 * 86400) {
    offset = std::round(seconds / 86400), unit = UDAT_REL_UNIT_DAY;
  } else if (magnitude < 31 * 86400) {
    offset = std::round(seconds / (7 * 86400)), unit = UDAT_REL_UNIT_WEEK;
  } else if (magnitude < 365 * 86400) {
    offset = std::round(seconds / (30.44 * 86400)), unit = UDAT_REL_UNIT_MONTH;
  } else {
    offset = std::round(seconds / (365.25 * 86400)), unit = UDAT_REL_UNIT_YEAR;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(QLocale().name().toStdString().c_str());
  icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
  icu::UnicodeString text;
  if (U_SUCCESS(status)) formatter.format(offset, unit, text, status);
  if (U_FAILURE(status)) return {};
  // Both sides are UTF-16, so the cast only changes the type. QString copies the text, which must
  // outlive `text`.
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace OrvaneViews
