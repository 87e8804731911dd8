// Memory bandwidth in GB/s per Apple silicon chip family and GPU core count.
// The table is compiled into the module as JSON text (so it cannot go
// missing) and read with the same decoder that `decode` offers. Machines
// without a chip family take a measured figure instead (see MemoryBandwidth).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <HardwareKit/ChipFamily.hpp>

namespace HardwareKit {

struct BandwidthTable {
  // One step: from `minGpuCores` GPU cores up, `gbps` GB/s.
  struct Entry {
    std::int64_t minGpuCores = 0;
    double gbps = 0;
    bool operator==(const Entry&) const = default;
  };

  // Chip short name ("M3 Pro") to its steps.
  std::map<std::string, std::vector<Entry>> chips;

  // The built-in table, decoded once on first use; empty if it could not be
  // read.
  static const BandwidthTable& shared();

  // {"chips": {"M3 Max": [{"min_gpu_cores": 30, "gbps": 300}, ...]}}; a step
  // key may also be written "minGpuCores". Throws OrvaneCore::DecodingError.
  static BandwidthTable decode(std::string_view json);

  // The step of the largest `minGpuCores` not above the core count (0 when
  // absent); below every step, the smallest step. Nothing for an unknown
  // chip or an empty list.
  std::optional<double> gbps(const ChipFamily& chip, std::optional<std::int64_t> gpuCores) const;

  bool operator==(const BandwidthTable&) const = default;
};

}  // namespace HardwareKit
