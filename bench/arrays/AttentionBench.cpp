// Attention for one decode query over 4096 keys and for a 512x512 causal
// prefill (32 query heads, 8 key/value heads, head dimension 128, float32),
// with a plain copy of the same key/value bytes as the bandwidth yardstick.
#include <arrays/Arrays.hpp>

#include <benchmark/benchmark.h>

#include <cstring>

using namespace arrays;

namespace {

constexpr std::int64_t kHq = 32, kHkv = 8, kD = 128;

void BM_AttentionDecode4k(benchmark::State& state) {
  Array q = random::normal({1, kHq, 1, kD}, float32, 0, 1, random::key(1));
  Array k = random::normal({1, kHkv, 4096, kD}, float32, 0, 1, random::key(2));
  Array v = random::normal({1, kHkv, 4096, kD}, float32, 0, 1, random::key(3));
  for (auto _ : state) {
    Array o = fast::scaledDotProductAttention(q, k, v, 0.088f);
    benchmark::DoNotOptimize(o.rawData());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k.nbytes() + v.nbytes()));
}

void BM_AttentionPrefill512(benchmark::State& state) {
  Array q = random::normal({1, kHq, 512, kD}, float32, 0, 1, random::key(1));
  Array k = random::normal({1, kHkv, 512, kD}, float32, 0, 1, random::key(2));
  Array v = random::normal({1, kHkv, 512, kD}, float32, 0, 1, random::key(3));
  for (auto _ : state) {
    Array o = fast::scaledDotProductAttention(q, k, v, 0.088f, fast::AttentionMask::causal());
    benchmark::DoNotOptimize(o.rawData());
  }
  // Multiply-adds of q k^T and p v over the visible half of the scores.
  state.counters["GFLOP/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 2.0 * 2 * kHq * 512 * 513 / 2 * kD, benchmark::Counter::kIsRate);
}

void BM_CopyKv4k(benchmark::State& state) {
  std::size_t bytes = 2 * kHkv * 4096 * kD * sizeof(float);
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_AttentionDecode4k)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionPrefill512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyKv4k)->Unit(benchmark::kMicrosecond)->UseRealTime();
