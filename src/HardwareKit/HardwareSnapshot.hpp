// The machine the application runs on, as one plain value: CPU, cores,
// memory, the memory budget a model may keep resident, free memory and disk,
// and the memory bandwidth that bounds decoding speed. Taken once at launch
// by HardwareProbe and handed to every fit estimate, speed hint and
// catalogue ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <HardwareKit/ChipFamily.hpp>
#include <HardwareKit/MemoryTier.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

namespace HardwareKit {

struct HardwareSnapshot {
  std::string chipName;
  std::optional<ChipFamily> chip;
  std::int64_t performanceCores = 0;
  std::int64_t efficiencyCores = 0;
  std::optional<std::int64_t> gpuCores;
  std::uint64_t physicalMemoryBytes = 0;
  std::uint64_t gpuWorkingSetBytes = 0;
  bool workingSetIsFallback = true;
  std::uint64_t freeMemoryBytes = 0;
  std::optional<std::uint64_t> freeDiskBytes;
  bool isAppleSilicon = false;
  std::string osVersion;
  // Read bandwidth measured on this machine, in GB/s (10^9 bytes), for
  // machines whose chip the bandwidth table does not know.
  std::optional<double> measuredBandwidthGBps;

  MemoryTier memoryTier() const { return HardwareKit::memoryTier(physicalMemoryBytes); }
  // The table's figure for a known chip family, else the measured figure.
  std::optional<double> bandwidthGBps() const;

  // A synthetic Mac of `memoryGB` GiB (4 + 4 cores, the fallback working
  // set, half the memory free, 500 GB of disk), for checks that have no
  // real machine at hand. Negative sizes count as 0, sizes whose bytes do
  // not fit 64 bits as the largest byte count.
  static HardwareSnapshot reference(std::int64_t memoryGB, std::optional<ChipFamily> chip,
                                    std::optional<std::int64_t> gpuCores);

  bool operator==(const HardwareSnapshot&) const = default;
};

// Keys are the field names; the optional fields are written only when
// present. Every non-optional key is required when reading.
OrvaneCore::JSON toJSON(const HardwareSnapshot& snapshot, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, HardwareSnapshot& snapshot);

}  // namespace HardwareKit

template <>
struct std::hash<HardwareKit::HardwareSnapshot> {
  std::size_t operator()(const HardwareKit::HardwareSnapshot& s) const noexcept;
};
