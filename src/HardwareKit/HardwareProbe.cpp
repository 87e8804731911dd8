/*
 * Gathers a snapshot of the machine: processor, memory, disk, system version and memory bandwidth.
 * probe asks the system facts first, falls back to POSIX calls for some of them, and lowers CPU
 * and memory figures to the cgroup limits. The snapshot is filled in a fixed order, because later
 * steps read earlier fields: the working set needs the capped memory, and bandwidth needs the
 * name, cores and memory. Root folder and environment lookup come in through the options, so a
 * caller can substitute both.
 */
#include <HardwareKit/HardwareProbe.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <pwd.h>
#include <iterator>
#include <set>
#include <tuple>
#include <sys/utsname.h>
#include <unistd.h>

#include <HardwareKit/MemoryBandwidth.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <sys/Folders.hpp>
#include <sys/HardwareFacts.hpp>

namespace HardwareKit {

namespace {

namespace fs = std::filesystem;

std::int64_t activeProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the count is then taken as 1.
  return n > 0 ? n : 1;
}

std::uint64_t installedMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  // Checked before the casts, which would turn -1 into a huge number. 0 stands for unknown.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

// An empty HOME counts as unset; the user database comes next, and the root folder last.
fs::path homeFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (auto home = getenv("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

struct Cores {
  std::int64_t performance = 0;
  std::int64_t efficiency = 0;
};

// Physical cores of the CPUs this process may use: distinct (package, core)
// pairs, split into efficiency cores (a hybrid processor's atom CPUs) and
// the rest, then cut to a cgroup CPU quota.
Cores usableCores(const sys::HardwareFacts& facts) {
  auto allowed = facts.allowedCPUs();
  auto online = facts.onlineCPUs();
  std::optional<std::set<int>> cpus;
  // With both sets known, a CPU must be in both; with one known, that one is used. With neither,
  // or with an empty result, the online processor count stands in, counted as performance cores.
  if (allowed && online) {
    cpus.emplace();
    std::set_intersection(allowed->begin(), allowed->end(), online->begin(), online->end(),
                          std::inserter(*cpus, cpus->end()));
  } else {
    cpus = allowed ? allowed : online;
  }
  Cores cores;
  if (!cpus || cpus->empty()) {
    cores.performance = activeProcessorCount();
  } else {
    const auto atom = facts.efficiencyCPUs().value_or(std::set<int>{});
    // Sets, so hardware threads of one core collapse into one entry: 8 CPUs on 4 cores count as 4.
    std::set<sys::PhysicalCore> performance, efficiency;
    for (int cpu : *cpus) {
      // Without topology each CPU counts as a core of its own.
      auto core = facts.physicalCore(cpu).value_or(sys::PhysicalCore{-1, cpu});
      (atom.contains(cpu) ? efficiency : performance).insert(core);
    }
    cores.performance = static_cast<std::int64_t>(performance.size());
    cores.efficiency = static_cast<std::int64_t>(efficiency.size());
  }
  if (auto quota = facts.cgroupLimits().cpuQuota) {
    // A quota of 2.5 CPUs rounds up to 3. The cap at 1e9 keeps the conversion to an integer in
    // range.
    const auto q = static_cast<std::int64_t>(std::min(std::ceil(*quota), 1e9));
    // Performance cores use up the quota first, and the next line depends on the reduced count.
    // With 8 of both kinds, a quota of 10 leaves 8 and 2, and a quota of 3 leaves 3 and 0.
    cores.performance = std::min(cores.performance, q);
    cores.efficiency = std::min(cores.efficiency, std::max<std::int64_t>(q - cores.performance, 0));
  }
  return cores;
}

// Tries the cheapest source first: the environment override, then the cached figure, then a
// measurement if the options permit one. s must already hold chip name, core counts and both
// memory figures.
std::optional<double> bandwidth(const HardwareProbe::Options& options, const sys::HardwareFacts& facts,
                                const HardwareSnapshot& s,
                                const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (auto figure = MemoryBandwidth::parseOverride(getenv(MemoryBandwidth::overrideVariable))) return figure;
  const fs::path folder = options.cacheFolder ? *options.cacheFolder : sys::Folders::fromEnvironment(getenv).cache;
  const fs::path file = folder / MemoryBandwidth::cacheFileName;
  const std::int64_t threads = std::max<std::int64_t>(s.performanceCores + s.efficiencyCores, 1);
  // The thread count and memory are those after the cgroup cuts, so a changed limit makes a
  // different key.
  const MemoryBandwidth::Key key{s.chipName, threads, s.physicalMemoryBytes};
  if (auto figure = MemoryBandwidth::cached(file, key)) return figure;
  if (!options.measureBandwidth) return std::nullopt;
  // The measurement runs at most 256 threads, while the key keeps the full count.
  auto figure = MemoryBandwidth::measure(static_cast<int>(std::min<std::int64_t>(threads, 256)),
                                         MemoryBandwidth::bufferBytes(facts.lastLevelCacheBytes(), s.freeMemoryBytes));
  // A failed measurement is not stored, which lets a later probe try again.
  if (figure) MemoryBandwidth::store(file, key, *figure);
  return figure;
}

}  // namespace

HardwareSnapshot HardwareProbe::probe(std::optional<fs::path> folder) {
  Options options;
  options.folder = std::move(folder);
  return probe(options);
}

HardwareSnapshot HardwareProbe::probe(const Options& options) {
  auto getenv = options.getenv ? options.getenv : [](const char* name) -> std::optional<std::string> {
    // Copied into a string at once, since the buffer behind std::getenv may change when the
    // environment does.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const sys::HardwareFacts facts(options.root);
  const auto limits = facts.cgroupLimits();
  HardwareSnapshot s;

  s.chipName = facts.cpuModelName().value_or("Unknown computer");
  s.physicalMemoryBytes = facts.memoryTotalBytes().value_or(installedMemory());
  // Must come before the working set is computed, which would otherwise be a share of the host's
  // memory.
  if (limits.memoryMax) s.physicalMemoryBytes = std::min(s.physicalMemoryBytes, *limits.memoryMax);
  // No GPU: the working set is the fallback share of (capped) memory.
  std::tie(s.gpuWorkingSetBytes, s.workingSetIsFallback) = workingSetBudget(0, s.physicalMemoryBytes);
  std::string release;
  if (auto text = facts.kernelRelease()) {
    release = *text;
  } else if (utsname u{}; ::uname(&u) == 0) {
    release = u.release;
  }
  s.osVersion = osVersion(release);
  s.chip = ChipFamily::parse(s.chipName);
  const auto cores = usableCores(facts);
  s.performanceCores = cores.performance;
  s.efficiencyCores = cores.efficiency;
  s.gpuCores = std::nullopt;
  s.freeMemoryBytes = facts.memoryAvailableBytes().value_or(0);
  if (limits.memoryFree) s.freeMemoryBytes = std::min(s.freeMemoryBytes, *limits.memoryFree);
  s.freeDiskBytes = freeDisk(options.folder ? *options.folder : homeFolder(getenv));
  s.isAppleSilicon = false;
  // Comes last because it reads fields of s set above.
  s.measuredBandwidthGBps = bandwidth(options, facts, s, getenv);
  return s;
}

// Keeps the recommended size when it is between 0.5 and 0.95 of physical memory, bounds included:
// 48 of 64 GiB is kept. A recommendation of 0, as probe passes, gives the fallback. The minimum
// divisor of 1 avoids dividing by zero when memory is unknown.
std::pair<std::uint64_t, bool> HardwareProbe::workingSetBudget(std::uint64_t recommended, std::uint64_t physical) {
  const double ratio = static_cast<double>(recommended) / static_cast<double>(std::max<std::uint64_t>(physical, 1));
  if (ratio < 0.5 || ratio > 0.95) return {fallbackWorkingSet(physical), true};
  return {recommended, false};
}

std::uint64_t HardwareProbe::fallbackWorkingSet(std::uint64_t physical) {
  // Exactly 36 GiB still takes the smaller factor. 64 GiB gives 48 GiB.
  const double factor = physical > 36 * OrvaneCore::ByteSize::gib ? 0.75 : 0.67;
  // The product stays below 2^64 because the factor is below 1.
  const double bytes = static_cast<double>(physical) * factor;
  return bytes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::optional<std::uint64_t> HardwareProbe::freeDisk(const fs::path& folder) {
  // The folder may not exist yet, so the path is shortened to its nearest existing ancestor. The
  // loop stops at a single component, such as "/" or a bare relative name.
  fs::path path = folder;
  std::error_code ec;
  while (!fs::exists(path, ec) && std::distance(path.begin(), path.end()) >= 2) path = path.parent_path();
  return sys::availableDiskBytes(path);
}

// Takes up to three dotted numbers from the front and fills the rest with 0: "6.8.0-45-generic"
// gives "6.8.0", "6.8-rc1" also gives "6.8.0", and an empty text gives "0.0.0".
std::string HardwareProbe::osVersion(std::string_view release) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= release.size() || release[i] != '.') break;
      ++i;
    }
    std::uint64_t value = 0;
    std::size_t start = i;
    // At most nine digits are read per part. A tenth is not a dot, so it ends the parsing.
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 9)
      value = value * 10 + static_cast<std::uint64_t>(release[i++] - '0');
    if (i == start) break;
    parts[part] = value;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace HardwareKit
