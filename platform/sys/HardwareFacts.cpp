/*
 * Reads facts about the machine from the text files of /proc and /sys below root_, and free disk
 * space from statvfs. The HardwareFacts queries fetch whole files through read and pass the text
 * to small parsers for keyed lines, numbers, sizes and CPU lists. A fact that is missing or
 * malformed comes back empty rather than as an error. Nothing is cached, so a repeated call sees
 * current values.
 */
#include <sys/HardwareFacts.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <vector>
#include <sys/statvfs.h>

namespace sys {

namespace {

namespace fs = std::filesystem;

// /proc files report a size of 0, so they are read as streams; the cap keeps
// a hostile fixture or a strange file from filling memory.
constexpr std::size_t maxFileBytes = 8 << 20;

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  // The whole text has to be one number: from_chars must stop exactly at the end, so "max" and
  // "12x" give nothing, as does a value too large for T.
  s = trim(s);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value after "key:" on the first line that starts with `key` followed by
// spaces or tabs and a colon.
std::optional<std::string_view> keyedValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    auto rest = line.substr(key.size());
    auto colon = rest.find(':');
    // Only blanks may stand before the colon, so the key "model" would pass over a "model name :
    // ..." line. The value returned points into text and must not outlive it.
    if (colon == std::string_view::npos || !trim(rest.substr(0, colon)).empty()) continue;
    return trim(rest.substr(colon + 1));
  }
  return std::nullopt;
}

// "123 kB" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view text, std::string_view key) {
  auto value = keyedValue(text, key);
  if (!value) return std::nullopt;
  auto v = *value;
  std::uint64_t unit = 1;
  if (v.size() >= 2 && (v.substr(v.size() - 2) == "kB" || v.substr(v.size() - 2) == "KB")) {
    unit = 1024;
    v = v.substr(0, v.size() - 2);
  }
  auto n = parseNumber<std::uint64_t>(v);
  if (!n) return std::nullopt;
  // A product beyond 64 bits is reported as the largest value; 16384 kB gives 16777216.
  if (*n > UINT64_MAX / unit) return UINT64_MAX;
  return *n * unit;
}

// "32K", "1024K", "36M" as sysfs writes cache sizes.
std::optional<std::uint64_t> sizeWithSuffix(std::string_view s) {
  s = trim(s);
  std::uint64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': unit = 1024; break;
      case 'M': unit = 1024 * 1024; break;
      case 'G': unit = 1024ull * 1024 * 1024; break;
      default: break;
    }
    // Without a known suffix the unit stays 1 and the number is taken as bytes; "32K" gives 32 *
    // 1024 = 32768.
    if (unit != 1) s.remove_suffix(1);
  }
  auto n = parseNumber<std::uint64_t>(s);
  if (!n || *n > UINT64_MAX / unit) return std::nullopt;
  return *n * unit;
}

}  // namespace

// "0-3,8" gives 0, 1, 2, 3 and 8. Empty text is a valid empty set, while one malformed item, such
// as the gap in "0,,2", makes the whole result nothing.
std::optional<std::set<int>> parseCPUList(std::string_view text) {
  text = trim(text);
  std::set<int> cpus;
  if (text.empty()) return cpus;
  constexpr int maxRange = 1'000'000;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto dash = item.find('-');
    auto first = parseNumber<int>(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parseNumber<int>(item.substr(dash + 1));
    // Negative numbers are refused first, so the difference cannot overflow, and a range that is
    // too wide is refused before it is expanded. The count check below covers many ranges that add
    // up.
    if (!first || !last || *first < 0 || *last < *first || *last - *first > maxRange) return std::nullopt;
    for (int c = *first; c <= *last; ++c) cpus.insert(c);
    if (cpus.size() > static_cast<std::size_t>(maxRange)) return std::nullopt;
  }
  return cpus;
}

std::optional<std::string> HardwareFacts::read(const fs::path& relative) const {
  // The relative path must not start with a slash: operator/ would then drop root_.
  std::ifstream in(root_ / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  // On a short last chunk read fails, but gcount still tells how many bytes arrived. The next pass
  // gets none and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> HardwareFacts::cpuModelName() const {
  auto text = read("proc/cpuinfo");
  if (!text) return std::nullopt;
  // The first match wins, so this is the first processor listed with a name. It is copied below
  // because the view ends with text.
  auto name = keyedValue(*text, "model name");
  if (!name || name->empty()) return std::nullopt;
  return std::string(*name);
}

std::optional<std::uint64_t> HardwareFacts::memoryTotalBytes() const {
  auto text = read("proc/meminfo");
  return text ? meminfoBytes(*text, "MemTotal") : std::nullopt;
}

std::optional<std::uint64_t> HardwareFacts::memoryAvailableBytes() const {
  auto text = read("proc/meminfo");
  return text ? meminfoBytes(*text, "MemAvailable") : std::nullopt;
}

std::optional<std::set<int>> HardwareFacts::allowedCPUs() const {
  auto text = read("proc/self/status");
  if (!text) return std::nullopt;
  auto list = keyedValue(*text, "Cpus_allowed_list");
  return list ? parseCPUList(*list) : std::nullopt;
}

std::optional<std::set<int>> HardwareFacts::onlineCPUs() const {
  auto text = read("sys/devices/system/cpu/online");
  return text ? parseCPUList(*text) : std::nullopt;
}

std::optional<std::set<int>> HardwareFacts::efficiencyCPUs() const {
  auto text = read("sys/devices/cpu_atom/cpus");
  return text ? parseCPUList(*text) : std::nullopt;
}

std::optional<PhysicalCore> HardwareFacts::physicalCore(int cpu) const {
  fs::path topology = fs::path("sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
  auto package = read(topology / "physical_package_id");
  // Core numbers may repeat in another package, so only the pair identifies a core. Hardware
  // threads of one core give the same pair.
  auto core = read(topology / "core_id");
  if (!package || !core) return std::nullopt;
  auto p = parseNumber<int>(*package), c = parseNumber<int>(*core);
  if (!p || !c) return std::nullopt;
  return PhysicalCore{*p, *c};
}

std::optional<std::uint64_t> HardwareFacts::lastLevelCacheBytes() const {
  std::optional<std::uint64_t> largest;
  for (int index = 0; index < 8; ++index) {
    auto size = read(fs::path("sys/devices/system/cpu/cpu0/cache") / ("index" + std::to_string(index)) / "size");
    if (!size) continue;
    // The size decides, not the index: 32K, 1024K and 36M on cpu0 give 37748736. A missing or
    // unreadable entry is skipped.
    if (auto bytes = sizeWithSuffix(*size)) largest = std::max(largest.value_or(0), *bytes);
  }
  return largest;
}

CgroupLimits HardwareFacts::cgroupLimits() const {
  CgroupLimits limits;
  // The v2 line of /proc/self/cgroup is "0::/path"; without it the process
  // is taken to sit at the root of the mounted hierarchy (a container with
  // its own cgroup namespace looks like that too).
  fs::path group = "/";
  if (auto text = read("proc/self/cgroup")) {
    std::string_view t = *text;
    std::size_t pos = 0;
    while (pos < t.size()) {
      auto end = t.find('\n', pos);
      if (end == std::string_view::npos) end = t.size();
      auto line = t.substr(pos, end - pos);
      pos = end + 1;
      if (line.substr(0, 3) == "0::") group = fs::path(std::string(trim(line.substr(3)))).lexically_normal();
    }
  }
  // Levels from the process's own group up to the hierarchy's root; a path
  // that climbs out of the hierarchy is not followed.
  std::vector<fs::path> levels;
  // The leading slash is dropped, since joining an absolute path would replace "sys/fs/cgroup".
  // For "/user.slice/app" the loop adds user.slice/app, then user.slice, then the root, whose
  // empty path ends it.
  fs::path relative = group.relative_path();
  if (relative.empty() || *relative.begin() != "..") {
    for (fs::path p = relative;; p = p.parent_path()) {
      levels.push_back(fs::path("sys/fs/cgroup") / p);
      if (p.empty()) break;
    }
  } else {
    levels.push_back("sys/fs/cgroup");
  }
  // A parent's limit binds its children too, so the smallest value over the levels counts. Maximum
  // and free memory are minimised separately: a group with 1 of 4 GiB used, under a parent with 7
  // of 8 GiB used, gets a maximum of 4 GiB but only 1 GiB free.
  for (const auto& level : levels) {
    if (auto max = read(level / "memory.max")) {
      if (auto bytes = parseNumber<std::uint64_t>(*max)) {
        limits.memoryMax = std::min(limits.memoryMax.value_or(UINT64_MAX), *bytes);
        auto current = read(level / "memory.current");
        auto used = current ? parseNumber<std::uint64_t>(*current) : std::nullopt;
        // Usage can stand above the limit, and the unsigned difference would then wrap around; the
        // test gives 0 instead. Unknown usage counts as 0.
        std::uint64_t free = *bytes > used.value_or(0) ? *bytes - used.value_or(0) : 0;
        limits.memoryFree = std::min(limits.memoryFree.value_or(UINT64_MAX), free);
      }
    }
    if (auto cpu = read(level / "cpu.max")) {
      std::string_view c = trim(*cpu);
      auto space = c.find(' ');
      // "200000 100000" is a quota and its period and gives 2 CPUs. A quota of "max" is not a
      // number, so this level sets no limit.
      auto quota = parseNumber<std::int64_t>(c.substr(0, space));
      auto period = space == std::string_view::npos ? std::optional<std::int64_t>(100000)
                                                    : parseNumber<std::int64_t>(c.substr(space + 1));
      if (quota && period && *quota > 0 && *period > 0) {
        double cpus = static_cast<double>(*quota) / static_cast<double>(*period);
        limits.cpuQuota = std::min(limits.cpuQuota.value_or(cpus), cpus);
      }
    }
  }
  return limits;
}

std::optional<std::string> HardwareFacts::kernelRelease() const {
  auto text = read("proc/sys/kernel/osrelease");
  if (!text) return std::nullopt;
  auto release = trim(*text);
  if (release.empty()) return std::nullopt;
  return std::string(release);
}

std::optional<std::uint64_t> availableDiskBytes(const fs::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The size is
  // tested for 0 before it divides, and a product beyond 64 bits becomes the largest value.
  const std::uint64_t blocks = s.f_bavail, size = s.f_frsize;
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

}  // namespace sys
