/*
 * Makes keep-alive values from a number of seconds or from a client's text. A text is trimmed and
 * lower-cased, tried as a plain number and, failing that, read as a run of number-and-unit pairs.
 * Both routes end in fromSeconds, so the sign, the cap and the cut to milliseconds are settled in
 * one place.
 */
#include "EngineKit/KeepAlive.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace EngineKit {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole text as a floating-point number ("300", "-1", "2.5", "1e3",
// "inf"), or nothing. Leading blanks are not part of a number.
std::optional<double> readNumber(const std::string& text) {
  // strtod reads nothing from an empty text and stops at its end, so without this check "" would
  // pass as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> unitSeconds(std::string_view unit) {
  if (unit == "ms") return 0.001;
  if (unit == "s") return 1.0;
  if (unit == "m") return 60.0;
  if (unit == "h") return 3600.0;
  return std::nullopt;
}

}  // namespace

KeepAlive KeepAlive::fromSeconds(double seconds) {
  if (seconds < 0) return forever();
  // NaN would pass through std::min unchanged, and casting it to an integer is undefined. Capping
  // before the multiplication likewise keeps infinity and huge values within the integer's range.
  if (std::isnan(seconds)) return ofDuration(std::chrono::milliseconds(0));
  double capped = std::min(seconds, maximumSeconds);
  return ofDuration(std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(capped * 1000.0))));
}

std::optional<KeepAlive> KeepAlive::parse(std::string_view input) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!input.empty() && isBlank(input.front())) input.remove_prefix(1);
  while (!input.empty() && isBlank(input.back())) input.remove_suffix(1);
  if (input.empty()) return std::nullopt;
  std::string text(input);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (auto number = readNumber(text)) {
    // strtod also accepts "inf" and "nan", and turns "1e999" into infinity; all of these are
    // refused.
    if (!std::isfinite(*number)) return std::nullopt;
    return fromSeconds(*number);
  }

  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;

  double total = 0;
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && (isDigit(rest[n]) || rest[n] == '.')) ++n;
    // All letters in a row are taken as one unit, so "5ms" is milliseconds and not "5m" plus a
    // stray "s". For "1h30m" the total is 3600 + 30 * 60 = 5400. A missing number or unit, as in
    // "5m30", rejects the whole text, which also guarantees that each further round consumes
    // something.
    std::size_t u = n;
    while (u < rest.size() && isLetter(rest[u])) ++u;
    auto number = readNumber(std::string(rest.substr(0, n)));
    auto seconds = unitSeconds(rest.substr(n, u - n));
    if (!number || !seconds) return std::nullopt;
    total += *number * *seconds;
    rest.remove_prefix(u);
  }
  return fromSeconds(negative ? -1.0 : total);
}

}  // namespace EngineKit

std::size_t std::hash<EngineKit::KeepAlive>::operator()(const EngineKit::KeepAlive& k) const noexcept {
  // operator== ignores the duration of a forever value, so the hash must ignore it too.
  if (k.kind == EngineKit::KeepAlive::Kind::forever) return std::hash<int>{}(0);
  return std::hash<int>{}(1) * 31 + std::hash<std::int64_t>{}(k.duration.count());
}
