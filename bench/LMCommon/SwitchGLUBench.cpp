// One decode step of a 64-expert, top-8 quantised expert layer, against a
// plain copy of the expert bytes that step reads (its bandwidth bound). Each
// step routes to 8 experts drawn at random, as decoding does, so the experts
// come from memory rather than from a cache that kept the same eight.
#include <LMCommon/layers/SwitchGLU.hpp>

#include <arrays/Arrays.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t kWidth = 2048, kHidden = 768, kExperts = 64, kTopK = 8;

std::shared_ptr<LMCommon::SwitchGLU> makeLayer() {
  arrays::random::seed(1);
  auto layer = std::make_shared<LMCommon::SwitchGLU>(kWidth, kHidden, kExperts);
  arrays::nn::quantize(*layer, [](const std::string&, const arrays::nn::Module&) {
    return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{64, 4});
  });
  return layer;
}

// Bytes of one expert's three quantised projections (words, scales, biases).
std::size_t expertBytes(const LMCommon::SwitchGLU& layer) {
  std::size_t total = 0;
  for (const auto& [name, a] : layer.flattenedParameters()) total += a.nbytes() / static_cast<std::size_t>(kExperts);
  return total;
}

// Routings of many steps, each kTopK distinct experts drawn at random, made
// before timing so the draw is not measured.
std::vector<arrays::Array> randomRoutings(std::size_t steps) {
  std::mt19937 random(3);
  std::vector<std::uint32_t> experts(kExperts);
  std::iota(experts.begin(), experts.end(), 0u);
  std::vector<arrays::Array> out;
  for (std::size_t i = 0; i < steps; ++i) {
    std::shuffle(experts.begin(), experts.end(), random);
    std::vector<std::uint32_t> chosen(experts.begin(), experts.begin() + kTopK);
    std::sort(chosen.begin(), chosen.end());
    out.emplace_back(chosen, arrays::Shape{1, kTopK});
  }
  return out;
}

void BM_SwitchGLUDecodeStep(benchmark::State& state) {
  const auto layer = makeLayer();
  const arrays::Array x = arrays::random::normal({1, kWidth}, arrays::Dtype::BFloat16, 0, 1, arrays::random::key(2));
  const std::vector<arrays::Array> routings = randomRoutings(512);
  const arrays::Array w = arrays::full({1, kTopK}, arrays::Array(0.125f), arrays::Dtype::BFloat16);
  std::size_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer->callAndWeightedReduce(x, routings[step], w));
    step = (step + 1) % routings.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTopK * expertBytes(*layer)));
}
BENCHMARK(BM_SwitchGLUDecodeStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyOfExpertBytes(benchmark::State& state) {
  const std::size_t bytes = kTopK * expertBytes(*makeLayer());
  // Spread over a buffer as large as all experts so the copy, like the layer,
  // does not run from cache.
  const std::size_t span = bytes * kExperts / kTopK;
  std::vector<char> src(span, 1), dst(bytes);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data() + at, bytes);
    benchmark::DoNotOptimize(dst.data());
    at = (at + bytes) % (span - bytes + 1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CopyOfExpertBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
