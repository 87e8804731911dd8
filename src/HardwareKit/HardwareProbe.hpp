// Takes the HardwareSnapshot of this machine from /proc, /sys and the cgroup
// v2 files (the machine may be a container). Every question has a fallback,
// so the probe never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <HardwareKit/HardwareSnapshot.hpp>

namespace HardwareKit {

struct HardwareProbe {
  HardwareProbe() = delete;

  struct Options {
    // Where /proc and /sys are read: "/" on a real machine, a fixture tree in
    // tests.
    std::filesystem::path root = "/";
    // Free disk is measured on this folder's volume; the home folder when
    // absent.
    std::optional<std::filesystem::path> folder;
    // Holds the measured bandwidth; the application's cache folder when
    // absent.
    std::optional<std::filesystem::path> cacheFolder;
    // False skips measuring bandwidth (tests, quick probes); a cached or
    // overriding figure is still used.
    bool measureBandwidth = true;
    // The environment (HOME, XDG folders, the bandwidth override); the
    // process environment when empty.
    std::function<std::optional<std::string>(const char*)> getenv;
  };

  static HardwareSnapshot probe(const Options& options);
  // The application's probe: the real machine, free disk of `folder` (the
  // home folder when absent).
  static HardwareSnapshot probe(std::optional<std::filesystem::path> folder = std::nullopt);

  // (recommended, false) when recommended ÷ max(physical, 1) lies within
  // 0.5 … 0.95, else (the fallback, true). Machines without a GPU pass 0.
  static std::pair<std::uint64_t, bool> workingSetBudget(std::uint64_t recommended, std::uint64_t physical);
  // 0.75 of the memory above 36 GiB, else 0.67, truncated.
  static std::uint64_t fallbackWorkingSet(std::uint64_t physical);
  // Free bytes of the volume of `folder`, or of its nearest existing
  // ancestor when it does not exist yet.
  static std::optional<std::uint64_t> freeDisk(const std::filesystem::path& folder);
  // "6.1.0-18-amd64" gives "6.1.0"; missing parts are 0.
  static std::string osVersion(std::string_view kernelRelease);
};

}  // namespace HardwareKit
