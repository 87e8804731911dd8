// One decode step of attention over a TurboQuant cache of 4096 positions
// (32 query heads, 8 key/value heads, head dimension 128), in each key form,
// against plain attention over the same positions stored in bfloat16 (what
// the layer would do without compression). The step codes its own key and
// value before attending; the cache is trimmed back after every step.
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <arrays/Arrays.hpp>

#include <benchmark/benchmark.h>

namespace {

constexpr std::int64_t kPositions = 4096, kHeads = 32, kKVHeads = 8, kDim = 128;

arrays::Array sample(const arrays::Shape& shape, std::uint64_t seed) {
  return arrays::random::normal(shape, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed))
      .astype(arrays::Dtype::BFloat16);
}

void compressed(benchmark::State& state) {
  const std::int64_t keyBits = state.range(0);
  LMCommon::TurboQuantKVCache cache(std::max<std::int64_t>(keyBits, 4), keyBits, 4, 42);
  cache.update(sample({1, kKVHeads, kPositions, kDim}, 1), sample({1, kKVHeads, kPositions, kDim}, 2));
  cache.compressRawStore();
  auto q = sample({1, kHeads, 1, kDim}, 3), k = sample({1, kKVHeads, 1, kDim}, 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.compressedAttention(q, k, k, LMCommon::AttentionMaskMode::none(), 0.088f));
    cache.trim(1);
  }
  state.counters["stored_MB"] = double(cache.storageByteCount()) / 1e6;
}

void plain(benchmark::State& state) {
  auto keys = sample({1, kKVHeads, kPositions, kDim}, 1), values = sample({1, kKVHeads, kPositions, kDim}, 2);
  auto q = sample({1, kHeads, 1, kDim}, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        arrays::fast::scaledDotProductAttention(q, keys, values, 0.088f, arrays::fast::AttentionMask::none()));
  state.counters["stored_MB"] = double(keys.nbytes() + values.nbytes()) / 1e6;
}

}  // namespace

BENCHMARK(compressed)->Arg(0)->Arg(8)->Arg(4)->Arg(3)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(plain)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
