// One decode step through a stack of GLM4 MoE Lite layers shaped like the
// published 30B-A3B model's (width 2048, 20 heads, query latent 768,
// key/value latent 512, rotary parts of 64, position-free parts of 192,
// value heads of 256, experts of width 1536 choosing 4, one shared expert,
// the first layer dense), 4-bit weights in groups of 64, with every layer's
// latent cache holding 4,096 positions; against a plain read of the bytes
// the step needs: all attention, dense and shared weights, the chosen
// experts' weights and the whole latent cache of every layer. Both run on
// the kernels' thread pool (argument 0: its own thread count, 1: one).
//
// The stack has 16 experts a layer rather than 64 (the step reads only the
// 4 chosen ones; fewer keeps the float32 experts the constructor draws
// before quantising to about 0.6 GB a layer).
#include <LMText/families/latent/GLM4MoELite.hpp>

#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kLayers = 4, kExperts = 16, kTopK = 4, kVocabulary = 1024, kContext = 4096;
constexpr std::int64_t kLatent = 512, kRope = 64;

LMText::GLM4MoELiteConfiguration benchConfiguration() {
  LMText::GLM4MoELiteConfiguration c;
  c.modelType = "glm4_moe_lite";
  c.vocabularySize = kVocabulary;
  c.hiddenSize = 2048;
  c.intermediateSize = 10240;
  c.moeIntermediateSize = 1536;
  c.hiddenLayers = kLayers;
  c.attentionHeads = 20;
  c.kvHeads = 20;
  c.nSharedExperts = 1;
  c.nRoutedExperts = kExperts;
  c.routedScalingFactor = 1.8f;
  c.kvLoraRank = kLatent;
  c.qLoraRank = 768;
  c.qkRopeHeadDim = kRope;
  c.qkNopeHeadDim = 192;
  c.vHeadDim = 256;
  c.normTopkProb = true;
  c.nGroup = 1;
  c.topkGroup = 1;
  c.numExpertsPerTok = kTopK;
  c.firstKDenseReplace = 1;
  c.maxPositionEmbeddings = 202752;
  c.rmsNormEps = 1e-5f;
  c.ropeTheta = 1000000.0f;
  c.partialRotaryFactor = 1.0f;
  return c;
}

// Built once: quantised to 4 bits (the router stays float32), then every
// parameter filled with random values (packed words from a fast generator
// of our own).
LMText::GLM4MoELiteModel& benchModel() {
  static const std::shared_ptr<LMText::GLM4MoELiteModel> model = [] {
    arrays::random::seed(1);
    auto m = std::make_shared<LMText::GLM4MoELiteModel>(benchConfiguration());
    arrays::nn::quantize(*m, [](const std::string& path, const arrays::nn::Module&) {
      if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".gate") == 0)
        return std::optional<arrays::nn::QuantizationSettings>();
      return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{64, 4});
    });
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::map<std::string, arrays::Array> values;
    for (const auto& [name, value] : m->flattenedParameters()) {
      if (value.dtype() != arrays::Dtype::UInt32) {
        const bool norm = name.find("norm") != std::string::npos;
        values.emplace(name, arrays::random::uniform(norm ? 0.9f : -0.02f, norm ? 1.1f : 0.02f, value.shape(),
                                                     arrays::Dtype::Float32));
        continue;
      }
      std::vector<std::uint32_t> words(static_cast<std::size_t>(value.size()));
      for (auto& w : words) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        w = static_cast<std::uint32_t>(state >> 16);
      }
      values.emplace(name, arrays::Array(words, value.shape()));
    }
    m->update(values);
    values.clear();
    for (const auto& [name, value] : m->flattenedParameters()) arrays::eval(value);
    return m;
  }();
  return *model;
}

// Caches of kContext positions of random latents and rotary keys.
LMCommon::LanguageModel::Caches filledCaches() {
  auto caches = benchModel().newCache(nullptr);
  for (auto& cache : caches) {
    const arrays::Array keys = arrays::random::uniform(-1.0f, 1.0f, {1, 1, kContext, kRope}, arrays::Dtype::Float32);
    const arrays::Array values =
        arrays::random::uniform(-1.0f, 1.0f, {1, 1, kContext, kLatent}, arrays::Dtype::Float32);
    cache->update(keys, values);
  }
  return caches;
}

// The bytes one step reads: every parameter but the experts, the chosen
// experts' share of theirs, and the caches.
std::size_t stepBytes() {
  std::size_t total = 0;
  for (const auto& [name, a] : benchModel().flattenedParameters()) {
    if (name.find("embed_tokens") != std::string::npos) continue;  // one row
    total += name.find(".switch_mlp.") != std::string::npos ? a.nbytes() / kExperts * kTopK : a.nbytes();
  }
  return total + static_cast<std::size_t>(kLayers * kContext * (kLatent + kRope)) * sizeof(float);
}

void BM_GLM4MoELiteDecodeStepAt4096(benchmark::State& state) {
  auto& model = benchModel();
  arrays::kernels::setThreadCount(static_cast<std::size_t>(state.range(0)));
  LMCommon::LanguageModel::Caches caches = filledCaches();
  std::int32_t token = 7;
  arrays::kernels::startStageClock();
  for (auto _ : state) {
    const arrays::Array logits = model.callAsFunction(arrays::Array(std::vector<std::int32_t>{token}, {1, 1}), &caches);
    arrays::eval(logits);
    token = (token * 31 + 17) % kVocabulary;
    state.PauseTiming();
    for (auto& cache : caches) cache->trim(1);  // stay at kContext positions
    state.ResumeTiming();
  }
  // Where a step's time goes, in milliseconds on the thread that runs it.
  const arrays::kernels::StageTimes stages = arrays::kernels::stopStageClock();
  for (std::size_t i = 0; i < arrays::kernels::kStageCount; ++i)
    state.counters[std::string("ms ") + arrays::kernels::stageName(static_cast<arrays::kernels::Stage>(i))] =
        stages.callerSeconds[i] * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stepBytes()));
  state.counters["threads"] = static_cast<double>(arrays::kernels::threadCount());
  state.counters["MB/step"] = static_cast<double>(stepBytes()) / 1e6;
  arrays::kernels::setThreadCount(0);
}
BENCHMARK(BM_GLM4MoELiteDecodeStepAt4096)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads as many bytes as the step, from a buffer of that size, in slices of
// 32 KiB on the same pool.
void BM_PlainReadOfTheStepBytes(benchmark::State& state) {
  arrays::kernels::setThreadCount(static_cast<std::size_t>(state.range(0)));
  const std::size_t words = stepBytes() / sizeof(std::uint64_t);
  static const std::vector<std::uint64_t> buffer = [&] {
    std::vector<std::uint64_t> w(words);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = i * 0x9E3779B97F4A7C15ull;
    return w;
  }();
  const std::size_t slice = 32 * 1024 / sizeof(std::uint64_t), slices = (words + slice - 1) / slice;
  std::atomic<std::uint64_t> sum{0};
  for (auto _ : state) {
    arrays::kernels::parallelFor(slices, 1, [&](std::size_t begin, std::size_t end) {
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t s = begin; s < end; ++s) {
        const std::size_t from = s * slice, to = std::min(from + slice, words);
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) a += buffer[i], b += buffer[i + 1], c += buffer[i + 2], d += buffer[i + 3];
        for (; i < to; ++i) a += buffer[i];
      }
      sum.fetch_add(a + b + c + d, std::memory_order_relaxed);
    });
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(words * sizeof(std::uint64_t)));
  state.counters["threads"] = static_cast<double>(arrays::kernels::threadCount());
  arrays::kernels::setThreadCount(0);
}
BENCHMARK(BM_PlainReadOfTheStepBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
