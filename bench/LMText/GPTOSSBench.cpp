// One decode step through a stack of GPT-OSS layers shaped like the 20B
// model's (width 2880, 32 experts of width 2880, top 4, 4-bit experts and
// projections), against a plain read of as many bytes as the step's chosen
// experts hold, taken from expert-sized pieces at random places of a buffer
// as large as all the experts (their bandwidth bound). Both run on the
// kernels' thread pool (ORVANE_THREADS sets its size). The vocabulary is
// small so that the experts, not the output head, make up the step.
//
// The model's constructor draws every expert in float32 (about 3.2 GB a
// layer, 13 GB for the stack, freed when quantising swaps them out); the
// 4-bit stack then holds about 2 GB. Each benchmark runs with the pool's
// own thread count (argument 0) and with one thread (argument 1).
#include <LMText/families/moe/GPTOSS.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t kLayers = 4, kWidth = 2880, kExperts = 32, kTopK = 4, kVocabulary = 1024;

LMText::GPTOSSConfiguration benchConfiguration() {
  LMText::GPTOSSConfiguration c;
  c.hiddenLayers = kLayers;
  c.localExperts = kExperts;
  c.expertsPerToken = kTopK;
  c.vocabularySize = kVocabulary;
  c.hiddenSize = kWidth;
  c.intermediateSize = kWidth;
  c.ropeScaling =
      LMCommon::RoPEScalingConfig{{"factor", LMCommon::StringOrNumber::floating(32)},
                                  {"original_max_position_embeddings", LMCommon::StringOrNumber::integer(4096)},
                                  {"rope_type", LMCommon::StringOrNumber::string("yarn")}};
  return c;
}

// The model, built once. Its layers start as shape-only placeholders, and
// quantising swaps the linear layers, the experts and the embedding for
// 4-bit ones whose words, scales and biases are placeholders too (they are
// what a checkpoint fills): so every parameter gets random values after
// quantising, random words for the packed weights and small values for the
// rest, each evaluated on its own.
LMText::GPTOSSModel& benchModel() {
  static const std::shared_ptr<LMText::GPTOSSModel> model = [] {
    arrays::random::seed(1);
    auto m = std::make_shared<LMText::GPTOSSModel>(benchConfiguration());
    arrays::nn::quantize(*m, [](const std::string&, const arrays::nn::Module&) {
      return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{64, 4});
    });
    // Packed words come from a fast generator of our own: drawing a few
    // hundred million words through the array library's generator takes
    // minutes.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::map<std::string, arrays::Array> values;
    for (const auto& [name, value] : m->flattenedParameters()) {
      if (value.dtype() != arrays::Dtype::UInt32) {
        values.emplace(name, arrays::random::uniform(-0.02f, 0.02f, value.shape(), value.dtype()));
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

// Bytes of one expert of one layer (words, scales, biases and bias of its
// three projections).
std::size_t oneExpertBytes() {
  std::size_t total = 0;
  for (const auto& [name, a] : benchModel().flattenedParameters())
    if (name.find(".mlp.experts.") != std::string::npos) total += a.nbytes();
  return total / static_cast<std::size_t>(kExperts * kLayers);
}

std::size_t chosenExpertBytes() { return oneExpertBytes() * kTopK * kLayers; }

void BM_GPTOSSDecodeStep(benchmark::State& state) {
  auto& model = benchModel();
  arrays::kernels::setThreadCount(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(3);
  std::uniform_int_distribution<std::int32_t> token(0, kVocabulary - 1);
  const arrays::Array prompt(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4});
  LMCommon::LanguageModel::Caches caches = model.newCache(nullptr);
  arrays::eval(model.callAsFunction(prompt, &caches));
  for (auto _ : state) {
    const arrays::Array logits =
        model.callAsFunction(arrays::Array(std::vector<std::int32_t>{token(random)}, {1, 1}), &caches);
    arrays::eval(logits);
    // A short context, so the attention reads little next to the experts.
    if (caches[0]->offset() > 64) {
      state.PauseTiming();
      caches = model.newCache(nullptr);
      arrays::eval(model.callAsFunction(prompt, &caches));
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(chosenExpertBytes()));
  state.counters["threads"] = static_cast<double>(arrays::kernels::threadCount());
  arrays::kernels::setThreadCount(0);
}
BENCHMARK(BM_GPTOSSDecodeStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads kTopK expert-sized pieces per layer, chosen at random among all
// experts of a buffer as large as the stack's experts, summing their words
// on the same pool the model's kernels use.
void BM_PlainReadOfChosenExpertBytes(benchmark::State& state) {
  arrays::kernels::setThreadCount(static_cast<std::size_t>(state.range(0)));
  const std::size_t expertWords = oneExpertBytes() / sizeof(std::uint64_t);
  // Written once (the benchmark runs several times) so every page is backed
  // by memory and none reads as zero.
  static const std::vector<std::uint64_t> experts = [&] {
    std::vector<std::uint64_t> words(expertWords * kExperts * kLayers);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = i * 0x9E3779B97F4A7C15ull;
    return words;
  }();
  std::mt19937 random(3);
  std::vector<std::size_t> order(kExperts);
  std::iota(order.begin(), order.end(), 0);
  std::vector<const std::uint64_t*> pieces(kTopK * kLayers);
  // Each piece is read in slices of 32 KiB, as the decode kernels split
  // their weights.
  const std::size_t slice = 32 * 1024 / sizeof(std::uint64_t);
  const std::size_t slicesPerPiece = (expertWords + slice - 1) / slice;
  std::atomic<std::uint64_t> sum{0};
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t layer = 0; layer < kLayers; ++layer) {
      std::shuffle(order.begin(), order.end(), random);
      for (std::int64_t k = 0; k < kTopK; ++k)
        pieces[static_cast<std::size_t>(layer * kTopK + k)] =
            experts.data() +
            (static_cast<std::size_t>(layer * kExperts) + order[static_cast<std::size_t>(k)]) * expertWords;
    }
    state.ResumeTiming();
    arrays::kernels::parallelFor(pieces.size() * slicesPerPiece, 1, [&](std::size_t begin, std::size_t end) {
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t s = begin; s < end; ++s) {
        const std::uint64_t* piece = pieces[s / slicesPerPiece];
        const std::size_t from = (s % slicesPerPiece) * slice, to = std::min(from + slice, expertWords);
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) a += piece[i], b += piece[i + 1], c += piece[i + 2], d += piece[i + 3];
        for (; i < to; ++i) a += piece[i];
      }
      sum.fetch_add(a + b + c + d, std::memory_order_relaxed);
    });
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(expertWords * sizeof(std::uint64_t) * pieces.size()));
  state.counters["threads"] = static_cast<double>(arrays::kernels::threadCount());
  arrays::kernels::setThreadCount(0);
}
BENCHMARK(BM_PlainReadOfChosenExpertBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
