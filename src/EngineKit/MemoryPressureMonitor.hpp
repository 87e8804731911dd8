// The system's memory pressure as three levels. On Linux it is read from the
// kernel's pressure-stall information (/proc/pressure/memory) and MemAvailable
// in /proc/meminfo; levels() polls them and reports each change of level.
#pragma once

#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace EngineKit {

enum class MemoryPressureLevel : std::int32_t { normal = 0, warning = 1, critical = 2 };

// 0, 1 and 2 name a level; anything else none.
std::optional<MemoryPressureLevel> memoryPressureLevel(std::int32_t rawValue);

namespace MemoryPressureMonitor {

// What the kernel says about memory right now; a figure it did not give is
// absent.
struct PressureReading {
  std::optional<double> someAvg10;  // % of the last 10 s in which some task stalled on memory
  std::optional<double> fullAvg10;  // % of the last 10 s in which all tasks stalled on memory
  std::optional<std::uint64_t> memTotalKiB;
  std::optional<std::uint64_t> memAvailableKiB;
  bool operator==(const PressureReading&) const = default;
};

// Thresholds. Stalls say that the system is already short of memory; a small
// share of available memory says that it is about to be.
inline constexpr double warningSomeStallPercent = 10.0;
inline constexpr double criticalFullStallPercent = 10.0;
inline constexpr double warningAvailableShare = 0.15;   // MemAvailable at or below 15% of MemTotal
inline constexpr double criticalAvailableShare = 0.05;  // at or below 5%

// Event flags of a pressure change, as a bit set.
inline constexpr std::uint32_t flagNormal = 0x1;
inline constexpr std::uint32_t flagWarning = 0x2;
inline constexpr std::uint32_t flagCritical = 0x4;

// critical when the full stall average or the available share crosses its
// critical threshold; warning likewise for the warning thresholds; else normal.
MemoryPressureLevel level(const PressureReading& reading);
// A kernel-style pressure number: 1 or less normal, 2 and 3 warning, 4 or more critical.
MemoryPressureLevel levelFromSystemValue(std::int32_t systemValue);
// critical when the set holds flagCritical, else warning when it holds
// flagWarning, else normal.
MemoryPressureLevel levelForFlags(std::uint32_t flags);

// Reads "<procRoot>/pressure/memory" and "<procRoot>/meminfo"; none when
// neither can be read.
std::optional<PressureReading> read(const std::filesystem::path& procRoot = "/proc");
// The level now; normal when nothing can be read.
MemoryPressureLevel currentLevel(const std::filesystem::path& procRoot = "/proc");

inline constexpr std::chrono::seconds standardPollInterval{2};

// Reads the level every `interval` with `reader` and yields it whenever it
// differs from the last one yielded (starting from normal). Keeps the 4 newest
// undelivered levels; polling stops when the consumer lets the stream go.
conc::AsyncStream<MemoryPressureLevel> levels(
    conc::Clock& clock = conc::systemClock(), conc::Duration interval = standardPollInterval,
    std::function<MemoryPressureLevel()> reader = [] { return currentLevel(); });

}  // namespace MemoryPressureMonitor

}  // namespace EngineKit
