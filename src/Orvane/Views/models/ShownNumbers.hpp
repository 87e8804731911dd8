// The number, duration and date texts of the model screens, in the user's
// locale (English when the locale is the plain C one): grouped integers,
// whole percentages, a short time left and a relative date.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace OrvaneViews {

// 1234567 → "1,234,567" in English.
std::string groupedInteger(std::int64_t value);
// 0.372 → "37%"; the fraction is clamped to 0…1 first.
std::string percentText(double fraction);
// At most two abbreviated units: hours and minutes from 3600 seconds on
// ("1h 5m"), minutes and seconds below ("59m 59s"); zero units left out.
std::string timeLeftText(double seconds);
// "now", "5 minutes ago", "yesterday", "3 days ago", "last month", …; a
// date after `now` reads as now.
std::string relativeDateText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now);

}  // namespace OrvaneViews
