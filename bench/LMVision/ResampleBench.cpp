// Bringing a 12-megapixel picture (4000 × 3000) to 1316 × 728 with the
// bicubic and Lanczos filters and rendering it into an array, against one
// plain read of its float pixels (the bandwidth floor of any resampler).
#include <LMVision/MediaProcessing.hpp>

#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

namespace {

constexpr std::int64_t kWidth = 4000, kHeight = 3000;

// Built once, on the first call, and shared by all three benchmarks; each calls it before its
// timed loop, so filling the 48,000,000 floats (192 MB) is not measured.
const std::vector<float>& pixels() {
  static const std::vector<float> values = [] {
    std::vector<float> v(static_cast<std::size_t>(kWidth * kHeight * 4));
    // Repeatable values from 0 to 0.999: i = 1 gives 0.761 and i = 2 gives 0.522. The product is
    // taken in std::size_t, so with 64 bits it does not wrap.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    return v;
  }();
  return values;
}

void BM_PlainRead(benchmark::State& state) {
  const auto& values = pixels();
  for (auto _ : state) {
    float sum = std::accumulate(values.begin(), values.end(), 0.0f);
    // Without this use of the sum, the compiler could drop the whole read.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}

void resample(benchmark::State& state, LMVision::ResamplingMethod method) {
  const auto image = LMVision::VisionImage::fromWorkingPixels(kWidth, kHeight, pixels());
  for (auto _ : state) {
    auto out = LMVision::MediaProcessing::asMLXArray(LMVision::MediaProcessing::resample(image, {1316, 728}, method));
    benchmark::DoNotOptimize(out);
  }
  // Counts the source's bytes, not the smaller result's, so the rate compares directly with
  // BM_PlainRead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels().size() * sizeof(float)));
}

void BM_ResampleBicubic(benchmark::State& state) { resample(state, LMVision::ResamplingMethod::bicubic); }
void BM_ResampleLanczos(benchmark::State& state) { resample(state, LMVision::ResamplingMethod::lanczos); }

}  // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
// Wall time also covers work done on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_ResampleBicubic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResampleLanczos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
