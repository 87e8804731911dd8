// Facts about this machine as Linux reports them in /proc, /sys and the
// cgroup v2 files. Every reader works below a root folder ("/" normally), so
// tests feed fixture trees; a missing or unreadable file gives no value and
// the caller picks its fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sys {

// A CPU list as the kernel writes it ("0-3,8,10-11"); nothing when the text
// is not one. Ranges of more than a million CPUs are refused.
std::optional<std::set<int>> parseCPUList(std::string_view text);

// One physical core: the package (socket) and the core within it.
struct PhysicalCore {
  int package = 0;
  int core = 0;
  auto operator<=>(const PhysicalCore&) const = default;
};

// Limits of the process's cgroup (v2) and of every cgroup above it; the
// tightest level wins.
struct CgroupLimits {
  std::optional<std::uint64_t> memoryMax;   // memory.max when a number
  std::optional<std::uint64_t> memoryFree;  // memory.max − memory.current at the tightest level
  std::optional<double> cpuQuota;           // cpu.max quota ÷ period, in CPUs
};

class HardwareFacts {
 public:
  explicit HardwareFacts(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // "model name" of the first processor in /proc/cpuinfo.
  std::optional<std::string> cpuModelName() const;
  // MemTotal and MemAvailable of /proc/meminfo, in bytes.
  std::optional<std::uint64_t> memoryTotalBytes() const;
  std::optional<std::uint64_t> memoryAvailableBytes() const;
  // The CPUs this process may run on ("Cpus_allowed_list" of /proc/self/status).
  std::optional<std::set<int>> allowedCPUs() const;
  // /sys/devices/system/cpu/online.
  std::optional<std::set<int>> onlineCPUs() const;
  // The efficiency CPUs of a hybrid processor (/sys/devices/cpu_atom/cpus).
  std::optional<std::set<int>> efficiencyCPUs() const;
  // The package and core of one CPU from its topology folder.
  std::optional<PhysicalCore> physicalCore(int cpu) const;
  // Size of the largest cache of CPU 0 (normally the last level).
  std::optional<std::uint64_t> lastLevelCacheBytes() const;
  CgroupLimits cgroupLimits() const;
  // /proc/sys/kernel/osrelease ("6.1.0-18-amd64").
  std::optional<std::string> kernelRelease() const;

 private:
  std::optional<std::string> read(const std::filesystem::path& relative) const;
  std::filesystem::path root_;
};

// Bytes that an unprivileged user may still write on the volume of `path`
// (statvfs f_bavail × f_frsize); nothing when the path cannot be measured.
std::optional<std::uint64_t> availableDiskBytes(const std::filesystem::path& path);

}  // namespace sys
