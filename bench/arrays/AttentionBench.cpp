// Attention speed as ratios measured in one run, because the machine is
// shared: one decode query over 4096 keys against a plain read of the same
// key/value bytes, and a 512x512 causal prefill (32 query heads, 8 key/value
// heads, head dimension 128). Each pair is timed alternately and the best
// times compared (other load on the machine only ever adds time).
// Usage: arrays_bench [reps]
#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <benchmark/benchmark.h>

#include <BenchTiming.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace arrays;

namespace {

constexpr std::int64_t kHq = 32, kHkv = 8, kD = 128;

using benchsupport::timePair;
using benchsupport::Times;

// With one thread all work runs on the calling thread, so its CPU time
// leaves out the time the shared machine gave to other processes.
void printTimes(const Times& read, const Times& attn, std::size_t threads) {
  std::printf(" %10.3f %10.3f %8.2f", read.wall * 1e3, attn.wall * 1e3, read.wall / attn.wall);
  if (threads == 1) std::printf(" | cpu %8.3f %8.3f %6.2f", read.cpu * 1e3, attn.cpu * 1e3, read.cpu / attn.cpu);
}

// Reads every byte of the arrays (summing 64-bit words), split over the
// kernels' thread pool like attention is.
std::uint64_t readAll(const std::vector<const Array*>& arrays) {
  std::atomic<std::uint64_t> total{0};
  for (const Array* a : arrays) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(a->rawData());
    const std::size_t n = a->nbytes() / 8;
    kernels::parallelFor(n, 4096, [&](std::size_t b, std::size_t e) {
      std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      std::size_t i = b;
      for (; i + 4 <= e; i += 4) {
        a0 += words[i];
        a1 += words[i + 1];
        a2 += words[i + 2];
        a3 += words[i + 3];
      }
      for (; i < e; ++i) a0 += words[i];
      total.fetch_add(a0 + a1 + a2 + a3, std::memory_order_relaxed);
    });
  }
  return total.load();
}

void decode(Dtype kv, std::size_t threads, int reps) {
  const std::int64_t S = 4096;
  Array q = random::normal({1, kHq, 1, kD}, float32, 0, 1, random::key(1));
  Array k = random::normal({1, kHkv, S, kD}, float32, 0, 1, random::key(2)).astype(kv);
  Array v = random::normal({1, kHkv, S, kD}, float32, 0, 1, random::key(3)).astype(kv);
  kernels::setThreadCount(threads);
  auto [tr, tk] = timePair(
      [&] {
        benchmark::DoNotOptimize(readAll({&k, &v}));
      },
      [&] {
        Array o = fast::scaledDotProductAttention(q, k, v, 0.088f, fast::AttentionMask::causal());
        benchmark::DoNotOptimize(o.rawData());
      },
      reps);
  const double mb = double(k.nbytes() + v.nbytes()) / 1048576.0;
  std::printf("decode 1x%lld keys %-9s %7zu %8.1f", static_cast<long long>(S), std::string(dtypeName(kv)).c_str(),
              threads, mb);
  printTimes(tr, tk, threads);
  std::printf("\n");
}

void prefill(Dtype kv, std::size_t threads, int reps) {
  const std::int64_t L = 512;
  Array q = random::normal({1, kHq, L, kD}, float32, 0, 1, random::key(1)).astype(kv);
  Array k = random::normal({1, kHkv, L, kD}, float32, 0, 1, random::key(2)).astype(kv);
  Array v = random::normal({1, kHkv, L, kD}, float32, 0, 1, random::key(3)).astype(kv);
  kernels::setThreadCount(threads);
  auto [tr, tk] = timePair(
      [&] {
        benchmark::DoNotOptimize(readAll({&k, &v}));
      },
      [&] {
        Array o = fast::scaledDotProductAttention(q, k, v, 0.088f, fast::AttentionMask::causal());
        benchmark::DoNotOptimize(o.rawData());
      },
      reps);
  // Multiply-adds of q k^T and p v over the visible half of the scores.
  const double flops = 2.0 * 2 * kHq * L * (L + 1) / 2 * kD;
  std::printf("prefill %lldx%lld causal %-9s %5zu %8.1f", static_cast<long long>(L), static_cast<long long>(L),
              std::string(dtypeName(kv)).c_str(), threads, double(k.nbytes() + v.nbytes()) / 1048576.0);
  printTimes(tr, tk, threads);
  std::printf("  %.1f GFLOP/s wall\n", flops / tk.wall / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::size_t all = kernels::threadCount();
  std::printf("32 query heads, 8 key/value heads, head dim 128; best of %d; ratio = read ms / attention ms\n", reps);
  std::printf("%-32s %7s %8s %10s %10s %8s\n", "case", "threads", "KV MiB", "read ms", "attn ms", "ratio");
  std::printf("(1 thread: also the best thread CPU times and their ratio)\n");
  for (std::size_t t : {std::size_t(1), all}) {
    for (Dtype kv : {bfloat16, float16, float32}) decode(kv, t, reps);
    for (Dtype kv : {bfloat16, float32}) prefill(kv, t, std::max(2, reps / 6));
  }
  kernels::setThreadCount(0);
  return 0;
}
