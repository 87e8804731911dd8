// The arithmetic and rendering shared by the generation statistics: token
// rates that stay finite, and numbers written for people and logs in the
// user's locale (decimal point and digit grouping of LC_NUMERIC).
#pragma once

#include <cstdint>
#include <string>

namespace LMCommon {

// count / seconds, or 0 when the interval is not positive or the quotient is
// not finite, so that no report ever carries infinity or not-a-number.
double tokensPerSecondRate(std::int64_t count, double seconds);

// At most three fraction digits (trailing zeros dropped), rounded half to
// even, with the locale's decimal point and digit grouping.
std::string formatStatisticDecimal(double value);

// A fraction as a whole percentage with a percent sign: 0.25 gives "25%".
std::string formatStatisticPercent(double fraction);

}  // namespace LMCommon
