// One decode step through a stack of GPT-OSS layers shaped like the 20B
// model's (width 2880, 32 experts of width 2880, top 4, 4-bit experts and
// projections), against a plain copy of the chosen experts' bytes (their
// bandwidth bound). Only one layer is built: the float parameters drawn
// before quantisation (3.2 GB per layer) must fit a shared machine's memory.
// Each step's token is drawn at random so the router picks different
// experts, as decoding does.
#include <LMText/GPTOSS.hpp>

#include <arrays/Arrays.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t kLayers = 1, kWidth = 2880, kExperts = 32, kTopK = 4, kVocabulary = 1024;

LMText::GPTOSSConfiguration benchConfiguration() {
  LMText::GPTOSSConfiguration c;
  c.hiddenLayers = kLayers;
  c.localExperts = kExperts;
  c.expertsPerToken = kTopK;
  c.vocabularySize = kVocabulary;
  c.hiddenSize = kWidth;
  c.intermediateSize = kWidth;
  c.ropeScaling = LMCommon::RoPEScalingConfig{{"factor", LMCommon::StringOrNumber::floating(32)}};
  c.layerTypes = std::vector<std::string>(kLayers, "full_attention");
  return c;
}

std::shared_ptr<LMText::GPTOSSModel> makeModel() {
  arrays::random::seed(1);
  auto model = std::make_shared<LMText::GPTOSSModel>(benchConfiguration());
  // Every parameter gets small random values (linear layers start as
  // shape-only placeholders), then the projections, the experts and the
  // embedding are quantised to 4 bits.
  std::map<std::string, arrays::Array> values;
  for (const auto& [name, value] : model->flattenedParameters())
    values[name] = arrays::random::uniform(-0.02f, 0.02f, value.shape());
  model->update(values);
  arrays::nn::quantize(*model, [](const std::string&, const arrays::nn::Module&) {
    return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{64, 4});
  });
  return model;
}

// Bytes of the experts one token reads: per layer, kTopK of the kExperts
// experts' three projections (words, scales, biases and bias).
std::size_t chosenExpertBytes(const arrays::nn::Module& model) {
  std::size_t total = 0;
  for (const auto& [name, a] : model.flattenedParameters())
    if (name.find(".mlp.experts.") != std::string::npos) total += a.nbytes() / static_cast<std::size_t>(kExperts);
  return total * kTopK;
}

void BM_GPTOSSDecodeStep(benchmark::State& state) {
  const auto model = makeModel();
  std::mt19937 random(3);
  std::uniform_int_distribution<std::int32_t> token(0, kVocabulary - 1);
  LMCommon::LanguageModel::Caches caches = model->newCache(nullptr);
  // A short prompt so the attention reads little next to the experts.
  arrays::eval(model->callAsFunction(arrays::Array(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4}), &caches));
  for (auto _ : state) {
    const arrays::Array logits =
        model->callAsFunction(arrays::Array(std::vector<std::int32_t>{token(random)}, {1, 1}), &caches);
    arrays::eval(logits);
    state.PauseTiming();
    if (caches[0]->offset() > 64) {
      caches = model->newCache(nullptr);
      arrays::eval(model->callAsFunction(arrays::Array(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4}), &caches));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(chosenExpertBytes(*model)));
}
BENCHMARK(BM_GPTOSSDecodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyOfChosenExpertBytes(benchmark::State& state) {
  const std::size_t bytes = chosenExpertBytes(*makeModel());
  // Spread over a buffer as large as all experts so the copy, like the
  // model, does not run from cache.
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
BENCHMARK(BM_CopyOfChosenExpertBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
