// Memory read bandwidth of this machine, for the speed hint on machines whose
// chip the bandwidth table does not know.
//
// Method: one buffer far larger than the last-level cache (eight times it, at
// least 64 MiB, at most 1 GiB and a quarter of the free memory) is written
// once so that every page is really mapped, then split into one slice per
// thread; the threads start together and each sums its slice with 64-bit
// loads. Bytes read over the time from the first start to the last finish
// give one figure; the best of three passes counts, and passes stop early
// once the time budget is spent. The figure is cached in a small file keyed
// by CPU model, usable cores and memory size, so it is measured once per
// machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace HardwareKit::MemoryBandwidth {

// Name of the cache file inside the application's cache folder.
inline constexpr const char* cacheFileName = "memory-bandwidth.json";
// A positive number of GB/s in this variable replaces cache and measurement.
inline constexpr const char* overrideVariable = "ORVANE_MEMORY_BANDWIDTH_GBPS";

// What a cached figure belongs to: a figure for another CPU, core count or
// memory size (a moved home folder, a changed container limit) is measured
// again.
struct Key {
  std::string cpuModel;
  std::int64_t cores = 0;
  std::uint64_t memoryBytes = 0;
  bool operator==(const Key&) const = default;
};

// GB/s (10^9 bytes per second) read by `threads` threads over a buffer of
// `bufferBytes`; nothing when the buffer cannot be allocated.
std::optional<double> measure(int threads, std::size_t bufferBytes,
                              std::chrono::milliseconds budget = std::chrono::milliseconds(400));

// The buffer size for the method above.
std::size_t bufferBytes(std::optional<std::uint64_t> lastLevelCacheBytes, std::uint64_t freeMemoryBytes);

// The cached figure when the file holds one for `key`.
std::optional<double> cached(const std::filesystem::path& file, const Key& key);
// Writes the figure (atomically; failures are ignored: the figure is then
// measured again next time).
void store(const std::filesystem::path& file, const Key& key, double gbps);

// A positive, finite number of GB/s from the override variable's text.
std::optional<double> parseOverride(const std::optional<std::string>& text);

}  // namespace HardwareKit::MemoryBandwidth
