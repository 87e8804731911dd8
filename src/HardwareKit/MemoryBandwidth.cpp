/*
 * Finds the read bandwidth by timing threads that sum a large buffer, and keeps the figure in a
 * JSON file. bufferBytes gives a size fit for measure, store writes what cached reads back for an
 * equal key, and parseOverride turns a text into a figure. Unusable files and texts come back as
 * an empty result.
 */
#include <HardwareKit/MemoryBandwidth.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sys/FileUtil.hpp>

namespace HardwareKit::MemoryBandwidth {

namespace {

using Clock = std::chrono::steady_clock;

// The second loop adds the up to three words left over: 10 words make two rounds of four, then two
// single additions to a. The sums may wrap modulo 2^64, since only the reading matters.
std::uint64_t sumSlice(const std::uint64_t* p, std::size_t n) {
  // Four independent sums keep several loads in flight.
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  for (; i < n; ++i) a += p[i];
  return a + b + c + d;
}

}  // namespace

std::optional<double> measure(int threads, std::size_t bufferBytes, std::chrono::milliseconds budget) {
  threads = std::clamp(threads, 1, 256);
  const std::size_t words = bufferBytes / sizeof(std::uint64_t);
  // Every thread needs at least one word, or some slices would be empty.
  if (words < static_cast<std::size_t>(threads)) return std::nullopt;
  // The nothrow form returns null when memory is short, which becomes an empty result instead of
  // an exception.
  std::unique_ptr<std::uint64_t[]> buffer(new (std::nothrow) std::uint64_t[words]);
  if (!buffer) return std::nullopt;
  // Untouched pages all map the one zero page and would be read from cache.
  for (std::size_t i = 0; i < words; ++i) buffer[i] = i;

  constexpr int passes = 3;
  const auto deadline = Clock::now() + budget;
  // Each thread writes only its own element, and score reads them once all threads have arrived at
  // done, so the barrier is all the synchronisation they need.
  std::vector<Clock::time_point> starts(static_cast<std::size_t>(threads)), ends(starts.size());
  // Changed only in score, while all threads wait at done, so they all see the same value and
  // leave after the same pass. One that left earlier would keep the others waiting at start for
  // ever.
  std::atomic<bool> stop{false};
  // Gives the sums a use, so that the optimiser has no ground to drop the timed reads.
  std::atomic<std::uint64_t> sink{0};
  double best = 0;
  int pass = 0;
  // Phase 1 of each pass: everyone starts together; phase 2: everyone is done
  // and the main thread (the barrier's completion) scores the pass.
  auto score = [&]() noexcept {
    auto first = *std::min_element(starts.begin(), starts.end());
    auto last = *std::max_element(ends.begin(), ends.end());
    double seconds = std::chrono::duration<double>(last - first).count();
    // 64 MiB read in 4 ms is 67,108,864 bytes / 0.004 s, about 16.8 GB/s. A span of zero is
    // skipped because dividing by it would give infinity.
    if (seconds > 0) best = std::max(best, static_cast<double>(words * sizeof(std::uint64_t)) / seconds / 1e9);
    // The deadline is checked only after scoring, so at least one pass runs even with a zero
    // budget, and a pass under way is not cut short.
    if (++pass >= passes || Clock::now() >= deadline) stop = true;
  };
  std::barrier<> start(threads);
  std::barrier done(threads, score);
  auto work = [&](std::size_t t) {
    // Slices meet without gap or overlap when the division leaves a remainder: 10 words over 4
    // threads give the bounds 0, 2, 5, 7, 10.
    const std::size_t begin = words * t / starts.size(), end = words * (t + 1) / starts.size();
    while (true) {
      start.arrive_and_wait();
      starts[t] = Clock::now();
      sink.fetch_add(sumSlice(buffer.get() + begin, end - begin), std::memory_order_relaxed);
      ends[t] = Clock::now();
      done.arrive_and_wait();
      if (stop) return;
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < starts.size(); ++t) workers.emplace_back(work, t);
  // The calling thread takes slice 0. Both barriers expect exactly threads arrivals and only
  // threads - 1 workers were started, so without this call they would block.
  work(0);
  for (auto& w : workers) w.join();
  if (!(best > 0) || !std::isfinite(best)) return std::nullopt;
  return best;
}

std::size_t bufferBytes(std::optional<std::uint64_t> lastLevelCacheBytes, std::uint64_t freeMemoryBytes) {
  constexpr std::uint64_t mib = OrvaneCore::ByteSize::mib;
  // A 32 MiB cache asks for 256 MiB; a 4 MiB or unknown one gets the 64 MiB floor.
  std::uint64_t bytes = std::max<std::uint64_t>(64 * mib, lastLevelCacheBytes.value_or(0) * 8);
  bytes = std::min<std::uint64_t>(bytes, 1024 * mib);
  // A free figure of 0 sets no limit. Otherwise this step comes last and may go below the 64 MiB
  // floor: 128 MiB free gives 32 MiB, and 40 MiB free gives 16 MiB.
  if (freeMemoryBytes > 0) bytes = std::min(bytes, std::max<std::uint64_t>(freeMemoryBytes / 4, 16 * mib));
  return static_cast<std::size_t>(bytes);
}

std::optional<double> cached(const std::filesystem::path& file, const Key& key) {
  try {
    auto text = sys::readFileIfExists(file);
    if (!text) return std::nullopt;
    const OrvaneCore::JSONDecoder d;
    auto json = OrvaneCore::JSONDecoder::parse(*text);
    Key stored{d.field<std::string>(json, "cpuModel"), d.field<std::int64_t>(json, "cores"),
               d.field<std::uint64_t>(json, "memoryBytes")};
    auto gbps = d.field<double>(json, "gbps");
    // A figure for another key, or one that is not positive and finite, counts as no figure, just
    // like a missing or malformed file.
    if (stored != key || !(gbps > 0) || !std::isfinite(gbps)) return std::nullopt;
    return gbps;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void store(const std::filesystem::path& file, const Key& key, double gbps) {
  try {
    OrvaneCore::JSON json = {
        {"cpuModel", key.cpuModel}, {"cores", key.cores}, {"memoryBytes", key.memoryBytes}, {"gbps", gbps}};
    std::filesystem::create_directories(file.parent_path());
    sys::writeFileAtomically(file, json.dump() + "\n");
  } catch (const std::exception&) {}
}

std::optional<double> parseOverride(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double value = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  auto [end, ec] = std::from_chars(b, e, value);
  // The number must fill the whole text: "120.5" passes, "120 GB/s" does not. from_chars also
  // accepts "inf" and "nan", which the finite check turns away.
  if (ec != std::errc() || end != e || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace HardwareKit::MemoryBandwidth
