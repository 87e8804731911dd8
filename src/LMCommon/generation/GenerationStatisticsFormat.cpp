/*
 * Turns token counts, seconds and fractions into rates and display text. Both formatters round
 * first, print the magnitude as a plain integer with snprintf, and then add sign, grouping
 * separators and decimal point by hand from the conventions read by numericConventions(). Values
 * that are not finite return before the locale is consulted.
 */
#include <LMCommon/generation/GenerationStatisticsFormat.hpp>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <locale>
#include <stdexcept>

namespace LMCommon {

namespace {

// The environment's numeric conventions, read on every call so that a
// changed locale shows in the next summary; the classic locale when the
// environment names one that is not installed.
struct NumericConventions {
  char decimalPoint = '.';
  char thousandsSeparator = ',';
  bool groups = false;
};

NumericConventions numericConventions() {
  NumericConventions conventions;
  try {
    const std::locale locale("");
    const auto& punct = std::use_facet<std::numpunct<char>>(locale);
    conventions.decimalPoint = punct.decimal_point();
    conventions.thousandsSeparator = punct.thousands_sep();
    // An empty grouping string or a first group size of zero or less turns grouping off; otherwise
    // grouped() uses groups of three.
    conventions.groups = !punct.grouping().empty() && punct.grouping()[0] > 0;
  } catch (const std::runtime_error&) {}
  return conventions;
}

std::string grouped(const std::string& digits, const NumericConventions& conventions) {
  if (!conventions.groups) return digits;
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The separator goes where a multiple of three digits remains: 1234567 has n = 7, so it lands
    // at i = 1 and i = 4.
    if (i > 0 && (n - i) % 3 == 0) out += conventions.thousandsSeparator;
    out += digits[i];
  }
  return out;
}

}  // namespace

double tokensPerSecondRate(std::int64_t count, double seconds) {
  // The negated comparison also catches a not-a-number interval, which `seconds <= 0` would let
  // through.
  if (!(seconds > 0)) return 0;
  const double rate = static_cast<double>(count) / seconds;
  return std::isfinite(rate) ? rate : 0;
}

std::string formatStatisticDecimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+\u221e" : "-\u221e";
  const NumericConventions conventions = numericConventions();
  // Rounded to thousandths, half to even, in whole thousandths.
  const int previous = std::fegetround();
  // nearbyint follows the current rounding mode, so it is set here and the caller's mode restored
  // after: 0.0625 becomes 62.5, then 62.
  std::fesetround(FE_TONEAREST);
  const double thousandths = std::nearbyint(std::fabs(value) * 1000.0);
  std::fesetround(previous);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", thousandths);
  std::string digits = buffer;
  // Padding to four digits leaves at least one whole digit before the three fraction digits: "62"
  // becomes "0062" and ends as 0.062 with a point.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - 3);
  std::string fraction = digits.substr(digits.size() - 3);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // The sign depends on the rounded value, so -0.0004 prints "0" and not "-0".
  std::string out = (value < 0 && thousandths > 0) ? "-" : "";
  out += grouped(whole, conventions);
  if (!fraction.empty()) out += conventions.decimalPoint + fraction;
  return out;
}

std::string formatStatisticPercent(double fraction) {
  if (!std::isfinite(fraction)) return formatStatisticDecimal(fraction) + "%";
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double percent = std::nearbyint(fraction * 100.0);
  std::fesetround(previous);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(percent));
  std::string out = percent < 0 ? "-" : "";
  return out + grouped(buffer, numericConventions()) + "%";
}

}  // namespace LMCommon
