// Loading a 500M-parameter 4-bit affine checkpoint (two shards, 120 linear
// layers of 2048 x 2048) into a freshly built model, against reading the
// same bytes with plain read(). The warm runs find the files in the page
// cache; the cold runs first drop these files' pages (and only theirs) with
// posix_fadvise. "cpu_s" is the process CPU time of all threads per
// iteration.
#include <LMCommon/loading/WeightLoading.hpp>

#include <arrays/Module.hpp>
#include <arrays/Safetensors.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using arrays::Array;

namespace {

// The sizes multiply out to 30 x 4 = 120 matrices of 4,194,304 weights, about 503 million in all.
// At 4 bits a matrix packs into 2 MiB, and its float scales and biases add 256 KiB each.
constexpr int kLayers = 30;
constexpr int kLinearsPerLayer = 4;
constexpr std::int64_t kDims = 2048;
constexpr int kGroup = 64;
constexpr int kBits = 4;

// The child names must give the same paths that checkpoint() writes, such as "layers.0.proj0",
// because the loaded tensors are matched to parameters by name.
class BenchModel : public LMCommon::BaseLanguageModel, public arrays::nn::Module {
 public:
  BenchModel() {
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (int l = 0; l < kLayers; ++l) {
      auto layer = std::make_shared<arrays::nn::Module>();
      for (int p = 0; p < kLinearsPerLayer; ++p)
        layer->setChild("proj" + std::to_string(p), std::make_shared<arrays::nn::Linear>(kDims, kDims, false));
      layers.push_back(layer);
    }
    setChildren("layers", std::move(layers));
  }
};

template <class T>
Array randomArray(arrays::Shape shape, std::mt19937& random) {
  std::vector<T> v(static_cast<std::size_t>(arrays::shapeSize(shape)));
  // The values run from 0 to 0.999 in steps of 0.001. T has to be a floating type, since an
  // integer T would turn the factor 0.001 into 0.
  for (auto& x : v) x = static_cast<T>(random() % 1000) * static_cast<T>(0.001);
  return Array(v, shape);
}

// The static local builds the folder at most once per process, and later runs reuse it. Shards are
// written in order, so the second one's presence stands for both. Only that file name is tested,
// so delete the folder after changing the constants or the tensor layout.
const fs::path& checkpoint() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "orvane-bench-500m-4bit";
    if (fs::exists(d / "model-00002-of-00002.safetensors")) return d;
    fs::create_directories(d);
    std::mt19937 random(1);
    for (int shard = 0; shard < 2; ++shard) {
      std::map<std::string, Array> tensors;
      // Shard 0 takes layers 0 to 14 and shard 1 takes 15 to 29.
      for (int l = shard * kLayers / 2; l < (shard + 1) * kLayers / 2; ++l)
        for (int p = 0; p < kLinearsPerLayer; ++p) {
          std::string prefix = "layers." + std::to_string(l) + ".proj" + std::to_string(p);
          // 2048 * 2048 * 4 / 32 gives 131,072 words, stored as 2048 rows of 256.
          std::vector<std::uint32_t> words(static_cast<std::size_t>(kDims * kDims * kBits / 32));
          for (auto& w : words) w = static_cast<std::uint32_t>(random());
          tensors[prefix + ".weight"] = Array(words, {kDims, kDims * kBits / 32});
          // One scale and one bias serve each group of 64 weights, so a row has 2048 / 64 = 32 of
          // each.
          tensors[prefix + ".scales"] = randomArray<float>({kDims, kDims / kGroup}, random);
          tensors[prefix + ".biases"] = randomArray<float>({kDims, kDims / kGroup}, random);
        }
      arrays::saveSafetensors(d / ("model-0000" + std::to_string(shard + 1) + "-of-00002.safetensors"), tensors);
    }
    return d;
  }();
  return dir;
}

// This clock sums all threads, so a difference can exceed the elapsed time when loading runs in
// parallel.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Offset 0 with length 0 covers each file through to its end.
void dropCachedPages(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    int fd = ::open(entry.path().c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void BM_LoadWeights500M4Bit(benchmark::State& state) {
  // Fetched before the loop, so writing the files on a first run is never timed.
  const fs::path& dir = checkpoint();
  const bool cold = state.range(0) != 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new model each iteration keeps one load from finding the arrays of the previous one.
    auto model = std::make_unique<BenchModel>();
    if (cold) dropCachedPages(dir);
    state.ResumeTiming();
    // PauseTiming does not stop this clock, so it is read only after the untimed setup and again
    // before the teardown.
    double before = processCpuSeconds();
    LMCommon::loadWeights(dir, *model, LMCommon::BaseConfiguration::Quantization(kGroup, kBits), std::nullopt,
                          LMCommon::WeightFileSelection::automatic);
    cpu += processCpuSeconds() - before;
    state.PauseTiming();
    model.reset();  // unmapping is not part of the load
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadWeights500M4Bit)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_ReadSameBytes(benchmark::State& state) {
  const fs::path& dir = checkpoint();
  const bool cold = state.range(0) != 0;
  std::vector<char> buffer(1 << 20);
  double cpu = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    if (cold) {
      // Pausing only in the cold case spares the warm runs its overhead.
      state.PauseTiming();
      dropCachedPages(dir);
      state.ResumeTiming();
    }
    double before = processCpuSeconds();
    for (const auto& entry : fs::directory_iterator(dir)) {
      int fd = ::open(entry.path().c_str(), O_RDONLY);
      // The signed ssize_t lets both end of file (0) and an error (-1) end the loop.
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    cpu += processCpuSeconds() - before;
  }
  benchmark::DoNotOptimize(total);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadSameBytes)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
