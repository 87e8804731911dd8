#include <ChatKit/records/OrvaneRecord.hpp>

#include <cmath>

namespace ChatKit {
namespace {

using OrvaneCore::DecodingError;

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr std::int64_t referenceDateOffset = 978'307'200;

bool allNumbersFinite(const JSON& tree) {
  if (tree.is_number_float()) return std::isfinite(tree.get<double>());
  if (tree.is_array() || tree.is_object()) {
    for (const auto& e : tree)
      if (!allNumbersFinite(e)) return false;
  }
  return true;
}

std::int64_t nanosecondsSince1970(Date date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

// A count of nanoseconds in units of `perUnit` nanoseconds, whole units and
// fraction converted apart so that a date of whole milliseconds (or seconds)
// gives an exact number.
double unitsFromNanoseconds(std::int64_t nanoseconds, std::int64_t perUnit) {
  return static_cast<double>(nanoseconds / perUnit) + static_cast<double>(nanoseconds % perUnit) / perUnit;
}

Date dateFromUnits(double units, std::int64_t perUnit, std::int64_t offsetNanoseconds) {
  // Beyond about 250 years from 1970 the clock's nanosecond count (with the
  // reference offset) would overflow.
  double limit = 8.0e18 / static_cast<double>(perUnit);
  if (!std::isfinite(units) || std::fabs(units) > limit) throw DecodingError::dataCorrupted("Date is out of range.");
  double whole = std::floor(units);
  auto nanoseconds = static_cast<std::int64_t>(whole) * perUnit + std::llround((units - whole) * perUnit);
  return Date(std::chrono::nanoseconds(nanoseconds + offsetNanoseconds));
}

constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

}  // namespace

namespace RecordCoding {

std::string columnJSONText(const JSON& tree) {
  if (!allNumbersFinite(tree)) throw sql::Error("a number that is not finite cannot be stored as JSON");
  JSONEncoder e;
  e.sortedKeys = true;
  return e.text(tree);
}

double millisecondsSince1970(Date date) {
  return unitsFromNanoseconds(nanosecondsSince1970(date), nanosecondsPerMillisecond);
}

Date dateFromMillisecondsSince1970(double milliseconds) {
  return dateFromUnits(milliseconds, nanosecondsPerMillisecond, 0);
}

double secondsSince2001(Date date) {
  return unitsFromNanoseconds(nanosecondsSince1970(date) - referenceDateOffset * nanosecondsPerSecond,
                              nanosecondsPerSecond);
}

Date dateFromSecondsSince2001(double seconds) {
  return dateFromUnits(seconds, nanosecondsPerSecond, referenceDateOffset * nanosecondsPerSecond);
}

}  // namespace RecordCoding
}  // namespace ChatKit
