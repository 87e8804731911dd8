/*
 * Runs the hardware probe against made-up /proc and /sys trees, so that core counts, memory limits
 * and versions are known in advance. FixtureTree writes the files, and its options() points the
 * probe's root, disk folder, cache folder and environment lookup at the fixture. A probe reads the
 * tree afresh, so tests rewrite a file and probe again to see the effect. Further tests cover the
 * bandwidth measurement with its keyed cache file, and the last one probes the real machine.
 */
#include <HardwareKit/HardwareProbe.hpp>
#include <HardwareKit/MemoryBandwidth.hpp>

#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/HardwareFacts.hpp>

#include "support/TempDirectory.hpp"

using namespace HardwareKit;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t gib = 1ull << 30;

// A /proc and /sys tree under a temporary folder, written file by file.
class FixtureTree {
 public:
  const fs::path& root() const { return dir_.path(); }
  // The folder is not created here; storing a figure has to make it.
  fs::path cache() const { return dir_.path() / "cache"; }

  // Replaces the whole file, so a later call overrides an earlier one. Paths must be relative:
  // joining an absolute path with / discards the root, and the write would hit the real system.
  // The temporary stream closes at the end of its statement, so the text is on disk before a probe
  // reads it.
  FixtureTree& file(const fs::path& relative, const std::string& text) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative) << text;
    return *this;
  }
  FixtureTree& cpuModel(const std::string& name) {
    // The second processor carries another model name to show that the first one is used.
    return file("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + name +
                                    "\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: other\n");
  }
  FixtureTree& memory(std::uint64_t totalKB, std::uint64_t availableKB) {
    // MemFree is set to 1 kB so that a probe reading it in place of MemAvailable would fail the
    // tests.
    return file("proc/meminfo", "MemTotal:       " + std::to_string(totalKB) + " kB\nMemFree:        1 kB\n" +
                                    "MemAvailable:   " + std::to_string(availableKB) + " kB\n");
  }
  FixtureTree& allowed(const std::string& list) {
    // The mask line comes first and shares its prefix with the list line, so the key must be
    // matched in full.
    return file("proc/self/status", "Name:\ttest\nCpus_allowed:\tff\nCpus_allowed_list:\t" + list + "\n");
  }
  // CPUs 0 … count-1 online, `threadsPerCore` CPUs per core, one package.
  FixtureTree& cpus(int count, int threadsPerCore) {
    file("sys/devices/system/cpu/online", "0-" + std::to_string(count - 1) + "\n");
    // Integer division groups neighbouring CPUs: cpus(8, 2) gives cores 0 0 1 1 2 2 3 3.
    for (int cpu = 0; cpu < count; ++cpu) topology(cpu, 0, cpu / threadsPerCore);
    return *this;
  }
  FixtureTree& topology(int cpu, int package, int core) {
    fs::path t = fs::path("sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
    file(t / "physical_package_id", std::to_string(package) + "\n");
    return file(t / "core_id", std::to_string(core) + "\n");
  }
  FixtureTree& kernel(const std::string& release) { return file("proc/sys/kernel/osrelease", release + "\n"); }

  // A plain eight-thread, four-core machine with 16 GiB.
  FixtureTree& plainMachine() {
    // Memory is given in kB, so 16 × 1024 × 1024 stands for 16 GiB.
    return cpuModel("Intel(R) Xeon(R) CPU @ 2.20GHz")
        .memory(16 * 1024 * 1024, 10 * 1024 * 1024)
        .allowed("0-7")
        .cpus(8, 2)
        .kernel("6.1.0-18-amd64");
  }

  HardwareProbe::Options options(std::map<std::string, std::string> env = {}) const {
    HardwareProbe::Options o;
    o.root = root();
    o.folder = root();
    o.cacheFolder = cache();
    // Measuring is off by default, which keeps the results independent of the machine running the
    // tests.
    o.measureBandwidth = false;
    // The map is captured by value, so the lookup stays valid after this call returns. Names not
    // in the map count as unset, which hides the real environment from the probe.
    o.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    return o;
  }

 private:
  TestSupport::TempDirectory dir_;
};

}  // namespace

TEST(HardwareProbe, PlainMachine) {
  FixtureTree tree;
  tree.plainMachine();
  auto s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.chipName, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(s.chip, std::nullopt);
  // Eight CPUs with two threads each make four cores.
  EXPECT_EQ(s.performanceCores, 4);
  EXPECT_EQ(s.efficiencyCores, 0);
  EXPECT_EQ(s.gpuCores, std::nullopt);
  EXPECT_EQ(s.physicalMemoryBytes, 16 * gib);
  // 16 GiB × 0.67 = 11,510,512,353.28, with the fraction cut off.
  EXPECT_EQ(s.gpuWorkingSetBytes, 11'510'512'353u);
  EXPECT_TRUE(s.workingSetIsFallback);
  EXPECT_EQ(s.freeMemoryBytes, 10 * gib);
  // Free space comes from the real disk under the temporary folder, so only its presence can be
  // checked.
  EXPECT_TRUE(s.freeDiskBytes.has_value());
  EXPECT_FALSE(s.isAppleSilicon);
  EXPECT_EQ(s.osVersion, "6.1.0");
  EXPECT_EQ(s.memoryTier(), MemoryTier::gb16);
  EXPECT_EQ(s.measuredBandwidthGBps, std::nullopt);
  EXPECT_EQ(s.bandwidthGBps(), std::nullopt);
}

TEST(HardwareProbe, ContainerLimitsCapMemoryAndCores) {
  FixtureTree tree;
  // Limits apply at each level of the group path. The root sets none, docker allows 12 GiB and abc
  // 8 GiB, so the smallest, 8 GiB, becomes the physical memory.
  tree.plainMachine()
      .file("proc/self/cgroup", "0::/docker/abc\n")
      .file("sys/fs/cgroup/memory.max", "max\n")
      .file("sys/fs/cgroup/docker/memory.max", "12884901888\n")     // 12 GiB
      .file("sys/fs/cgroup/docker/memory.current", "9663676416\n")  // 9 GiB: 3 GiB left
      .file("sys/fs/cgroup/docker/abc/memory.max", "8589934592\n")  // 8 GiB
      .file("sys/fs/cgroup/docker/abc/memory.current", "3221225472\n")
      .file("sys/fs/cgroup/docker/abc/cpu.max", "250000 100000\n");
  auto s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.physicalMemoryBytes, 8 * gib);
  // The budget and the tier below follow the capped memory, not the 16 GiB in meminfo.
  EXPECT_EQ(s.gpuWorkingSetBytes, static_cast<std::uint64_t>(8.0 * gib * 0.67));
  EXPECT_EQ(s.freeMemoryBytes, 3 * gib);  // the parent's room is tighter than the group's 5 GiB
  EXPECT_EQ(s.performanceCores, 3);       // 2.5 CPUs of quota, rounded up
  EXPECT_EQ(s.memoryTier(), MemoryTier::gb8);

  // Without a limit ("max") the machine's figures stand.
  FixtureTree open;
  open.plainMachine()
      .file("proc/self/cgroup", "0::/\n")
      .file("sys/fs/cgroup/memory.max", "max\n")
      .file("sys/fs/cgroup/cpu.max", "max 100000\n");
  auto o = HardwareProbe::probe(open.options());
  EXPECT_EQ(o.physicalMemoryBytes, 16 * gib);
  EXPECT_EQ(o.freeMemoryBytes, 10 * gib);
  EXPECT_EQ(o.performanceCores, 4);
}

TEST(HardwareProbe, HybridProcessorCountsEfficiencyCores) {
  FixtureTree tree;
  tree.cpuModel("12th Gen Intel(R) Core(TM) i7-1260P").memory(32 * 1024 * 1024, 1).allowed("0-15");
  // The cpu_atom list names the efficiency CPUs; CPUs outside it count towards the performance
  // cores.
  tree.file("sys/devices/system/cpu/online", "0-15\n").file("sys/devices/cpu_atom/cpus", "8-15\n");
  for (int cpu = 0; cpu < 8; ++cpu) tree.topology(cpu, 0, cpu / 2);  // four cores, two threads each
  // Core numbers 8 … 15 do not clash with 0 … 3 above; a shared number on the same package would
  // merge two cores into one.
  for (int cpu = 8; cpu < 16; ++cpu) tree.topology(cpu, 0, cpu);     // eight single-thread cores
  auto s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.performanceCores, 4);
  EXPECT_EQ(s.efficiencyCores, 8);
  EXPECT_EQ(s.chip, std::nullopt);  // "(TM)" removal finds no Apple chip in it

  // A quota of 6 CPUs leaves 4 performance and 2 efficiency cores.
  tree.file("sys/fs/cgroup/cpu.max", "600000 100000\n");
  s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.performanceCores, 4);
  EXPECT_EQ(s.efficiencyCores, 2);
}

TEST(HardwareProbe, AffinityNarrowerThanTopology) {
  FixtureTree tree;
  // Eight CPUs stay online, but only those the process may run on are counted.
  tree.plainMachine().allowed("0-1,4");  // both threads of core 0, one of core 2
  EXPECT_EQ(HardwareProbe::probe(tree.options()).performanceCores, 2);
  // Two sockets: the same core number on another package is another core.
  tree.allowed("0,1").topology(1, 1, 0);
  EXPECT_EQ(HardwareProbe::probe(tree.options()).performanceCores, 2);
}

TEST(HardwareProbe, MissingFilesFallBack) {
  FixtureTree tree;
  auto s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.chipName, "Unknown computer");
  EXPECT_EQ(s.chip, std::nullopt);
  // With an empty tree the probe asks the running system, so the expected values come from the
  // same sysconf calls.
  EXPECT_EQ(s.performanceCores, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(s.efficiencyCores, 0);
  EXPECT_EQ(s.physicalMemoryBytes, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                       static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  // Available memory has no such substitute and reads 0.
  EXPECT_EQ(s.freeMemoryBytes, 0u);
  EXPECT_TRUE(s.workingSetIsFallback);
  EXPECT_EQ(s.osVersion.find_first_not_of("0123456789."), std::string::npos);  // uname, cut to three numbers

  // CPUs without topology count one core each; the online list alone serves
  // when the affinity list is missing.
  tree.file("sys/devices/system/cpu/online", "0-5\n");
  EXPECT_EQ(HardwareProbe::probe(tree.options()).performanceCores, 6);
  // An unreadable list is as good as none.
  tree.file("sys/devices/system/cpu/online", "zero\n");
  EXPECT_EQ(HardwareProbe::probe(tree.options()).performanceCores, ::sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(HardwareProbe, OSVersionFromKernelRelease) {
  // Up to three leading numbers are kept and absent ones filled with 0: "6.8" becomes 6.8.0, and a
  // fourth number is dropped. Text without a leading number gives 0.0.0.
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8", "6.8.0"},
      {"4.19.112+", "4.19.112"},
      {"", "0.0.0"},
      {"x", "0.0.0"},
  };
  for (auto [release, version] : cases) EXPECT_EQ(HardwareProbe::osVersion(release), version) << release;
}

TEST(HardwareProbe, WorkingSetBudget) {
  const std::uint64_t physical = 16 * gib;
  // A recommendation is kept from half to 95 % of physical memory, both ends included. The second
  // value of the pair tells whether the fallback was used instead.
  EXPECT_EQ(HardwareProbe::workingSetBudget(physical / 2, physical), std::pair(physical / 2, false));
  // One byte below half is enough to switch to the fallback of 16 GiB × 0.67.
  EXPECT_EQ(HardwareProbe::workingSetBudget(physical / 2 - 1, physical),
            std::pair(std::uint64_t{11'510'512'353}, true));
  const auto at95 = static_cast<std::uint64_t>(static_cast<double>(100 * gib) * 0.95);
  EXPECT_EQ(HardwareProbe::workingSetBudget(at95, 100 * gib), std::pair(at95, false));
  EXPECT_TRUE(HardwareProbe::workingSetBudget(at95 + 1024, 100 * gib).second);
  EXPECT_EQ(HardwareProbe::workingSetBudget(0, physical), std::pair(std::uint64_t{11'510'512'353}, true));
  // Physical memory 0 divides by 1: any recommendation is far above 95 %.
  EXPECT_EQ(HardwareProbe::workingSetBudget(1, 0), std::pair(std::uint64_t{0}, true));
  EXPECT_EQ(HardwareProbe::workingSetBudget(0, 0), std::pair(std::uint64_t{0}, true));

  // Up to and including 36 GiB the share is 0.67; one byte more moves it to 0.75, so 64 GiB gives
  // 48 GiB.
  EXPECT_EQ(HardwareProbe::fallbackWorkingSet(36 * gib), 25'898'652'794u);
  EXPECT_EQ(HardwareProbe::fallbackWorkingSet(36 * gib + 1), static_cast<std::uint64_t>((36.0 * gib + 1) * 0.75));
  EXPECT_EQ(HardwareProbe::fallbackWorkingSet(64 * gib), 51'539'607'552u);
  // UINT64_MAX rounds up to 2^64 as a double. Three quarters of that fits 64 bits again, so the
  // conversion back is defined.
  EXPECT_EQ(HardwareProbe::fallbackWorkingSet(UINT64_MAX), static_cast<std::uint64_t>(18446744073709551616.0 * 0.75));
}

TEST(HardwareProbe, FreeDiskOfAFolderNotYetMade) {
  FixtureTree tree;
  auto existing = sys::availableDiskBytes(tree.root());
  // None of these three folders exists, so the query climbs to the nearest existing parent, the
  // fixture's root.
  auto walked = HardwareProbe::freeDisk(tree.root() / "not" / "yet" / "made");
  ASSERT_TRUE(existing && walked);
  // Other work on the machine may write between the two calls.
  EXPECT_NEAR(static_cast<double>(*walked), static_cast<double>(*existing), 1e9);
  EXPECT_TRUE(HardwareProbe::freeDisk("/").has_value());
}

TEST(HardwareProbe, BandwidthFromOverrideCacheOrNothing) {
  FixtureTree tree;
  tree.plainMachine();
  EXPECT_EQ(HardwareProbe::probe(tree.options()).measuredBandwidthGBps, std::nullopt);

  // The key has to equal what the probe derives from the plain machine: its chip name, four cores
  // and 16 GiB.
  const MemoryBandwidth::Key key{"Intel(R) Xeon(R) CPU @ 2.20GHz", 4, 16 * gib};
  MemoryBandwidth::store(tree.cache() / MemoryBandwidth::cacheFileName, key, 42.5);
  auto s = HardwareProbe::probe(tree.options());
  EXPECT_EQ(s.measuredBandwidthGBps, 42.5);
  EXPECT_EQ(s.bandwidthGBps(), 42.5);

  // The variable wins over the cache; a text that is no positive number is ignored.
  EXPECT_EQ(HardwareProbe::probe(tree.options({{"ORVANE_MEMORY_BANDWIDTH_GBPS", "77"}})).measuredBandwidthGBps, 77);
  // The whole text must be a finite number above 0, so "12GB" fails on its ending. A refused value
  // falls through to the cached 42.5 rather than clearing the figure.
  for (const char* bad : {"", "-3", "0", "fast", "inf", "12GB"})
    EXPECT_EQ(HardwareProbe::probe(tree.options({{"ORVANE_MEMORY_BANDWIDTH_GBPS", bad}})).measuredBandwidthGBps, 42.5)
        << bad;

  // A figure cached for other memory (a changed container limit) is not used.
  tree.file("sys/fs/cgroup/memory.max", std::to_string(8 * gib));
  // The limit lowers physical memory to 8 GiB, so the key no longer matches, and with measuring
  // off nothing takes its place.
  EXPECT_EQ(HardwareProbe::probe(tree.options()).measuredBandwidthGBps, std::nullopt);
}

TEST(HardwareProbe, MeasuresBandwidthOnceAndCachesIt) {
  FixtureTree tree;
  tree.plainMachine().allowed("0");
  auto options = tree.options();
  options.measureBandwidth = true;
  auto first = HardwareProbe::probe(options).measuredBandwidthGBps;
  ASSERT_TRUE(first.has_value());
  // The figure depends on the machine, so no more than its sign can be checked.
  EXPECT_GT(*first, 0);
  EXPECT_TRUE(fs::exists(tree.cache() / MemoryBandwidth::cacheFileName));
  // The second probe reads the cache: the very same figure.
  EXPECT_EQ(HardwareProbe::probe(options).measuredBandwidthGBps, first);
}

TEST(MemoryBandwidth, BufferIsFarLargerThanTheCacheAndBounded) {
  constexpr std::uint64_t mib = 1 << 20;
  // With neither cache size nor memory known, the buffer is 64 MiB.
  EXPECT_EQ(MemoryBandwidth::bufferBytes(std::nullopt, 0), 64 * mib);
  // The buffer is eight times the cache, 32 → 256 MiB, capped at 1024 MiB, which cuts 8 × 512 =
  // 4096.
  EXPECT_EQ(MemoryBandwidth::bufferBytes(32 * mib, 64 * gib), 256 * mib);
  EXPECT_EQ(MemoryBandwidth::bufferBytes(512 * mib, 64 * gib), 1024 * mib);
  // A quarter of memory is a further cap: 400 / 4 = 100 MiB. It does not go below 16 MiB, even on
  // a machine with 1 MiB.
  EXPECT_EQ(MemoryBandwidth::bufferBytes(32 * mib, 400 * mib), 100 * mib);
  EXPECT_EQ(MemoryBandwidth::bufferBytes(32 * mib, 1 * mib), 16 * mib);

  auto gbps = MemoryBandwidth::measure(2, 8 * mib, std::chrono::milliseconds(200));
  ASSERT_TRUE(gbps.has_value());
  EXPECT_GT(*gbps, 0);
  // A buffer of eight bytes gives no figure at all instead of a meaningless one.
  EXPECT_EQ(MemoryBandwidth::measure(4, 8, std::chrono::milliseconds(10)), std::nullopt);
}

TEST(MemoryBandwidth, CacheFileHoldsOneKeyedFigure) {
  TestSupport::TempDirectory dir;
  // The folder "sub" does not exist yet: reading from it is a plain miss, and storing creates it.
  const auto file = dir.path() / "sub" / MemoryBandwidth::cacheFileName;
  const MemoryBandwidth::Key key{"cpu", 8, 32 * gib};
  EXPECT_EQ(MemoryBandwidth::cached(file, key), std::nullopt);
  MemoryBandwidth::store(file, key, 70.25);
  EXPECT_EQ(MemoryBandwidth::cached(file, key), 70.25);
  // A difference in a single part of the key, here the core count and then the name, makes the
  // entry a miss.
  EXPECT_EQ(MemoryBandwidth::cached(file, {"cpu", 4, 32 * gib}), std::nullopt);
  EXPECT_EQ(MemoryBandwidth::cached(file, {"other", 8, 32 * gib}), std::nullopt);
  // A damaged file counts as a miss and must not throw, since the cache can be filled again.
  std::ofstream(file) << "{broken";
  EXPECT_EQ(MemoryBandwidth::cached(file, key), std::nullopt);
}

TEST(HardwareProbe, RealMachineSanity) {
  // The default options read the real system, so the checks below are relations that hold on any
  // machine rather than fixed figures.
  HardwareProbe::Options options;
  options.measureBandwidth = false;
  auto s = HardwareProbe::probe(options);
  EXPECT_FALSE(s.chipName.empty());
  EXPECT_GT(s.performanceCores, 0);
  EXPECT_GE(s.efficiencyCores, 0);
  EXPECT_GT(s.physicalMemoryBytes, 0u);
  EXPECT_LE(s.freeMemoryBytes, s.physicalMemoryBytes);
  EXPECT_LT(s.gpuWorkingSetBytes, s.physicalMemoryBytes);
  EXPECT_EQ(s.memoryTier(), memoryTier(s.physicalMemoryBytes));
  // Smaller machines fall in the lowest tier, so the check applies from 16 GiB up.
  if (s.physicalMemoryBytes >= 16 * gib) {
    EXPECT_GE(rawValue(s.memoryTier()), 16);
  }
  EXPECT_FALSE(s.isAppleSilicon);
}
