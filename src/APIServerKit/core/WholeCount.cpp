/*
 * Accepts a JSON number as a count only if its exact value fits a signed 64-bit integer; both
 * overloads send floating-point values through wholeDouble.
 */
#include <APIServerKit/core/WholeCount.hpp>

#include <EngineKit/JSONValue.hpp>

#include <cmath>
#include <limits>

namespace APIServerKit {

namespace {

std::optional<std::int64_t> wholeDouble(double d) {
  // The upper bound, 2^63, is excluded because it is one above the largest result, and casting it
  // would be undefined. 3.0 gives 3; 3.5 and NaN give nothing.
  if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return static_cast<std::int64_t>(d);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> wholeCount(const OrvaneCore::JSON& value) {
  // Tested first because is_number_integer is true for unsigned numbers too.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return wholeDouble(value.get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> wholeCount(const EngineKit::JSONValue& value) {
  if (const auto* i = value.intValue()) return *i;
  if (const auto* d = value.doubleValue()) return wholeDouble(*d);
  return std::nullopt;
}

}  // namespace APIServerKit
