#include "MachineLimits.hpp"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

namespace limits {
namespace {

using Clock = std::chrono::steady_clock;

void pinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs body(i) on one thread per core, all released together; the wall time
// from the first thread's start until the last one is done. Each thread reads
// the clock itself: the releasing thread is not pinned and, on a busy
// machine, is often scheduled only milliseconds after the workers have
// begun, so a start it read would cut that time off the pass (and a best of
// several passes would pick exactly those).
double timeOnCores(const std::vector<int>& cores, const std::function<void(std::size_t)>& body) {
  const std::size_t n = cores.size();
  std::barrier ready(std::ptrdiff_t(n + 1));
  std::vector<std::thread> threads;
  std::atomic<std::int64_t> first{std::numeric_limits<std::int64_t>::max()}, last{0};
  for (std::size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      pinTo(cores[i]);
      ready.arrive_and_wait();
      const std::int64_t start = Clock::now().time_since_epoch().count();
      body(i);
      const std::int64_t end = Clock::now().time_since_epoch().count();
      std::int64_t seen = first.load();
      while (seen > start && !first.compare_exchange_weak(seen, start)) {}
      seen = last.load();
      while (seen < end && !last.compare_exchange_weak(seen, end)) {}
    });
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::duration(last.load() - first.load())).count();
}

// Sums 32-byte vectors with four independent chains, so the loads, not the
// additions, set the pace.
__attribute__((target("avx2"))) std::uint64_t readSlice(const std::uint8_t* p, std::size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  return std::uint64_t(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) + _mm256_extract_epi64(s, 2) +
                       _mm256_extract_epi64(s, 3));
}

// Eight different products per pass (two weight vectors times four
// activation vectors) of vpmaddubsw → vpmaddwd, added into four independent
// int32 sums. The empty asm statements make the operands opaque, so nothing
// is hoisted out of the loop and no instruction is added to it.
__attribute__((target("avx2"), always_inline)) inline __m256i mac(__m256i w, __m256i x, __m256i ones) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), ones);
}

__attribute__((target("avx2"))) std::uint64_t macChains(std::uint64_t iterations) {
  __m256i w0 = _mm256_set1_epi8(3), w1 = _mm256_set1_epi8(5);
  __m256i x0 = _mm256_set1_epi8(-2), x1 = _mm256_set1_epi8(7), x2 = _mm256_set1_epi8(-9), x3 = _mm256_set1_epi8(11);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    asm volatile("" : "+x"(w0), "+x"(w1), "+x"(x0), "+x"(x1), "+x"(x2), "+x"(x3));
    a0 = _mm256_add_epi32(a0, mac(w0, x0, ones));
    a1 = _mm256_add_epi32(a1, mac(w0, x1, ones));
    a2 = _mm256_add_epi32(a2, mac(w0, x2, ones));
    a3 = _mm256_add_epi32(a3, mac(w0, x3, ones));
    a0 = _mm256_add_epi32(a0, mac(w1, x0, ones));
    a1 = _mm256_add_epi32(a1, mac(w1, x1, ones));
    a2 = _mm256_add_epi32(a2, mac(w1, x2, ones));
    a3 = _mm256_add_epi32(a3, mac(w1, x3, ones));
  }
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
  return std::uint64_t(_mm256_extract_epi32(s, 0));
}

}  // namespace

double readBandwidth(const std::vector<int>& cores) {
  // 1 GiB (32 times the last-level cache), written once from the measuring
  // threads, each its own slice, so that every page is mapped before the
  // first timed pass. Every word differs, so no page can be shared with
  // another (a zero page, or pages of one content merged by the host).
  constexpr std::size_t kBytes = std::size_t(1) << 30;
  auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBytes));
  const std::size_t slice = kBytes / cores.size() / 4096 * 4096;
  timeOnCores(cores, [&](std::size_t i) {
    auto* words = reinterpret_cast<std::uint64_t*>(buffer + i * slice);
    const std::uint64_t base = std::uint64_t(i) * slice / 8;
    for (std::size_t k = 0; k < slice / 8; ++k) words[k] = (base + k) * 0x9E3779B97F4A7C15ull;
  });
  std::atomic<std::uint64_t> sink{0};
  double best = 1e30;
  for (int pass = 0; pass < 8; ++pass)
    best = std::min(best, timeOnCores(cores, [&](std::size_t i) { sink += readSlice(buffer + i * slice, slice); }));
  std::free(buffer);
  return double(slice * cores.size()) / best / 1e9;
}

double int8Peak(const std::vector<int>& cores) {
  if (!__builtin_cpu_supports("avx2")) return 0;
  constexpr std::uint64_t kIterations = 20'000'000;
  constexpr double kMacsPerIteration = 8 * 32;
  std::atomic<std::uint64_t> sink{0};
  double best = 1e30;
  for (int pass = 0; pass < 5; ++pass)
    best = std::min(best, timeOnCores(cores, [&](std::size_t) { sink += macChains(kIterations); }));
  return double(cores.size()) * double(kIterations) * kMacsPerIteration / best / 1e9;
}

}  // namespace limits
