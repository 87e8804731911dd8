/*
 * Formats byte counts as short texts and turns fractional unit counts back into bytes. The binary
 * and decimal formatters share formatWith and differ only in the divisors they pass, while
 * formatFile climbs its own ladder from bytes to GB. The way back goes through bytesFrom, which
 * clamps its result to the 64-bit range.
 */
#include "OrvaneCore/text/ByteSize.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace OrvaneCore::ByteSize {

namespace {

std::string whole(double units, const char* unit) {
  // std::round rounds halves away from zero.
  return std::to_string(static_cast<std::uint64_t>(std::round(units))) + " " + unit;
}

std::string formatWith(std::uint64_t bytes, double bytesPerGB, double bytesPerMB) {
  double g = static_cast<double>(bytes) / bytesPerGB;
  if (g >= 100) return whole(g, "GB");
  if (g >= 1) {
    // to_chars is locale-independent: the separator is always ".".
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, g, std::chars_format::fixed, 1);
    (void)ec;
    return std::string(buf, end) + " GB";
  }
  // Anything under one GB lands here, so a value just below the limit rounds up within MB:
  // 999,999,999 bytes in decimal units reads "1000 MB".
  return whole(static_cast<double>(bytes) / bytesPerMB, "MB");
}

std::uint64_t bytesFrom(double count, double unit) {
  // Written as a negation so that NaN, which fails every comparison, also returns 0.
  if (!(count > 0)) return 0;
  double bytes = std::floor(count * unit);
  // 2^64 as a double; anything at or above it does not fit.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is now in [0, 2^64); converting a larger double to this type would be undefined
  // behaviour.
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::string formatBinary(std::uint64_t bytes) {
  return formatWith(bytes, static_cast<double>(gib), static_cast<double>(mib));
}

std::string format(std::uint64_t bytes) { return formatWith(bytes, static_cast<double>(gb), static_cast<double>(mb)); }

std::string formatFile(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const double kb = static_cast<double>(bytes) / 1000;
  // Tests the rounded value: 999,600 bytes is 999.6 KB, which would print as "1000 KB", so it
  // moves on and reads "1.0 MB".
  if (std::round(kb) < 1000) return whole(kb, "KB");
  const auto fixed = [](double units, int digits, const char* unit) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, units, std::chars_format::fixed, digits);
    (void)ec;
    return std::string(buf, end) + " " + unit;
  };
  const double mb = kb / 1000;
  // The same guard at one decimal: 999,960,000 bytes would print as "1000.0 MB", so it becomes
  // "1.00 GB".
  if (std::round(mb * 10) < 10000) return fixed(mb, 1, "MB");
  return fixed(mb / 1000, 2, "GB");
}

std::string formatWholeGigabytes(std::uint64_t bytes) {
  return whole(static_cast<double>(bytes) / static_cast<double>(gib), "GB");
}

std::uint64_t bytesFromGiB(double count) { return bytesFrom(count, static_cast<double>(gib)); }
std::uint64_t bytesFromGB(double count) { return bytesFrom(count, static_cast<double>(gb)); }

}  // namespace OrvaneCore::ByteSize
