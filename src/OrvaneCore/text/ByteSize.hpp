// Byte-count constants and the short size texts shown throughout the
// application ("4.7 GB", "512 MB"), in binary (2^30) or decimal (10^9) units.
#pragma once

#include <cstdint>
#include <string>

namespace OrvaneCore::ByteSize {

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::uint64_t mib = 1024 * kib;
inline constexpr std::uint64_t gib = 1024 * mib;
inline constexpr std::uint64_t mb = 1'000'000;
inline constexpr std::uint64_t gb = 1'000'000'000;

// With 2^30 bytes per "GB" and 2^20 per "MB": "150 GB", "4.7 GB", "512 MB".
std::string formatBinary(std::uint64_t bytes);
// The same forms with 10^9 and 10^6 bytes per unit.
std::string format(std::uint64_t bytes);
// The size of a file in decimal units: "Zero KB", "1 byte", "512 bytes",
// "12 KB", "1.2 MB", "4.73 GB".
std::string formatFile(std::uint64_t bytes);
// Whole gibibytes, rounded half away from zero: "2 GB".
std::string formatWholeGigabytes(std::uint64_t bytes);

// count × 2^30 (or × 10^9) with the fraction of a byte dropped. Negative
// and NaN counts give 0; counts beyond 64 bits give the largest value.
std::uint64_t bytesFromGiB(double count);
std::uint64_t bytesFromGB(double count);

}  // namespace OrvaneCore::ByteSize
