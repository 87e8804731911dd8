/*
 * Judges the system's memory pressure from the kernel's figures and reports changes as a stream.
 * read() gathers the figures, level() rates them and currentLevel() joins the two. levels() starts
 * a poller that calls its reader on a timer, yields a level that differs from the last, and arms
 * the next timer only once that is done. The stream's termination handler keeps the poller alive
 * and stops it, while timers refer to it weakly.
 */
#include "EngineKit/MemoryPressureMonitor.hpp"

#include <sys/FileUtil.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace EngineKit {

std::optional<MemoryPressureLevel> memoryPressureLevel(std::int32_t rawValue) {
  // Checked before the cast, which would otherwise produce a level without a name.
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<MemoryPressureLevel>(rawValue);
}

namespace MemoryPressureMonitor {

namespace {

// A read that throws counts as an absent file, so the figures of the other file can still be used.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  try {
    return sys::readFileIfExists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "some avg10=1.23 avg60=... total=..." lines: the avg10 of the named row.
std::optional<double> stallAverage(const std::string& text, std::string_view row) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The name must start the line and be followed by a space, so a longer word with the same
    // beginning does not match. The size test comes first to keep the index in range.
    if (line.rfind(row, 0) != 0 || line.size() <= row.size() || line[row.size()] != ' ') continue;
    auto at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    const char* begin = line.c_str() + at + 6;
    char* end = nullptr;
    // Parsing stops at the blank after the number, so "avg10=1.23 avg60=..." gives 1.23. If
    // nothing could be read, end stays at begin.
    double value = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// "MemAvailable:   123456 kB"
std::optional<std::uint64_t> meminfoField(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    const char* begin = line.c_str() + key.size() + 1;
    char* end = nullptr;
    // strtoull skips the padding and stops before " kB", leaving 123456 for the line shown above.
    unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

// Polls the reader on the clock's timers; lives until the stream's consumer
// lets go, which stops it.
struct Poller : std::enable_shared_from_this<Poller> {
  Poller(conc::Clock& clock, conc::Duration interval, std::function<MemoryPressureLevel()> reader,
         conc::AsyncStream<MemoryPressureLevel>::Continuation continuation)
      : clock(clock), interval(interval), reader(std::move(reader)), continuation(std::move(continuation)) {}

  // Arms one timer. The stopped flag is tested under the same lock that stores the timer's id, so
  // either stop() came first and nothing is armed, or stop() finds the id and cancels it.
  void schedule() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    // shared_from_this() needs a shared_ptr owner, so a Poller has to be created with make_shared.
    std::weak_ptr<Poller> weak = shared_from_this();
    timer = clock.schedule(clock.now() + interval, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    {
      // The lock is released before the reader runs, so a slow reading does not hold up stop(). It
      // must also be free again for schedule(), which locks the same non-recursive mutex.
      std::lock_guard lock(mutex);
      if (stopped) return;
    }
    auto now = reader();
    // The readings normal, warning, warning, normal yield only warning and normal, because last
    // starts at normal.
    if (now != last) {
      last = now;
      continuation.yield(now);
    }
    // The interval counts from the end of a tick: with 2 s and a reader that takes 0.5 s, readings
    // start about 2.5 s apart.
    schedule();
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    clock.cancel(timer);
  }

  conc::Clock& clock;
  const conc::Duration interval;
  const std::function<MemoryPressureLevel()> reader;
  const conc::AsyncStream<MemoryPressureLevel>::Continuation continuation;
  MemoryPressureLevel last = MemoryPressureLevel::normal;  // touched by ticks only, which never overlap

  std::mutex mutex;
  bool stopped = false;
  conc::TimerId timer = 0;
};

}  // namespace

MemoryPressureLevel level(const PressureReading& reading) {
  std::optional<double> availableShare;
  // Without both figures, or with a total of 0, the share stays absent and the stall averages
  // alone decide.
  if (reading.memTotalKiB && reading.memAvailableKiB && *reading.memTotalKiB > 0)
    availableShare = static_cast<double>(*reading.memAvailableKiB) / static_cast<double>(*reading.memTotalKiB);
  // Critical is tested first because a share that low also meets the warning threshold. Of
  // 16,000,000 KiB, 700,000 available is about 4.4% and critical; 2,000,000 is 12.5% and a
  // warning.
  if ((reading.fullAvg10 && *reading.fullAvg10 >= criticalFullStallPercent) ||
      (availableShare && *availableShare <= criticalAvailableShare))
    return MemoryPressureLevel::critical;
  if ((reading.someAvg10 && *reading.someAvg10 >= warningSomeStallPercent) ||
      (availableShare && *availableShare <= warningAvailableShare))
    return MemoryPressureLevel::warning;
  return MemoryPressureLevel::normal;
}

MemoryPressureLevel levelFromSystemValue(std::int32_t systemValue) {
  if (systemValue <= 1) return MemoryPressureLevel::normal;
  if (systemValue <= 3) return MemoryPressureLevel::warning;
  return MemoryPressureLevel::critical;
}

MemoryPressureLevel levelForFlags(std::uint32_t flags) {
  if (flags & flagCritical) return MemoryPressureLevel::critical;
  if (flags & flagWarning) return MemoryPressureLevel::warning;
  return MemoryPressureLevel::normal;
}

std::optional<PressureReading> read(const std::filesystem::path& procRoot) {
  auto pressure = readFile(procRoot / "pressure" / "memory");
  auto meminfo = readFile(procRoot / "meminfo");
  // A file that was read but held no usable figures still gives a reading, with those figures
  // absent.
  if (!pressure && !meminfo) return std::nullopt;
  PressureReading reading;
  if (pressure) {
    reading.someAvg10 = stallAverage(*pressure, "some");
    reading.fullAvg10 = stallAverage(*pressure, "full");
  }
  if (meminfo) {
    reading.memTotalKiB = meminfoField(*meminfo, "MemTotal");
    reading.memAvailableKiB = meminfoField(*meminfo, "MemAvailable");
  }
  return reading;
}

MemoryPressureLevel currentLevel(const std::filesystem::path& procRoot) {
  auto reading = read(procRoot);
  return reading ? level(*reading) : MemoryPressureLevel::normal;
}

conc::AsyncStream<MemoryPressureLevel> levels(conc::Clock& clock, conc::Duration interval,
                                              std::function<MemoryPressureLevel()> reader) {
  auto [stream, continuation] = conc::AsyncStream<MemoryPressureLevel>::make(conc::Buffering::newest(4));
  auto poller = std::make_shared<Poller>(clock, interval, std::move(reader), continuation);
  // The handler holds the poller until the stream ends, then stops it.
  continuation.onTermination([poller](conc::Termination) { poller->stop(); });
  // The first reading comes one interval after this call, not at once.
  poller->schedule();
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(stream);
}

}  // namespace MemoryPressureMonitor

}  // namespace EngineKit
