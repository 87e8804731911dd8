// The one-token decode step of a Mamba2-2.7B-shaped mixer layer (hidden
// 2560, 80 heads of 64, one group, state 128, a four-tap convolution) with
// a float32 state, in bfloat16 and affine 4-bit weights. A decode step reads
// every weight of the layer once and reads and rewrites the state, so each
// figure is given as the bytes it moves per second beside a plain parallel
// read of a buffer of the same size measured in the same run (the machine
// is shared; compare the ratios, not the absolute figures):
//  - the state-space step alone (state read and written, plus x, B, C, dt);
//  - the whole mixer step (projections, convolution, step, gated norm).
// Usage: LMText_ssm_step_bench [--threads N] [--steps N]
#include <LMText/families/ssm/Mamba2Mixer.hpp>
#include <LMText/families/ssm/SSM.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <BenchTiming.hpp>

using arrays::Array;
using arrays::Dtype;
using benchsupport::Clock;

namespace {

// GB/s of the best of `runs` parallel reads of a buffer of `bytes`.
double plainRead(std::size_t bytes, int runs) {
  const std::size_t words = std::max<std::size_t>(bytes / sizeof(std::uint64_t), 4096);
  std::vector<std::uint64_t> buffer(words, 1);
  const std::size_t parts = std::min<std::size_t>(256, words / 1024);
  const std::size_t chunk = words / parts;
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::uint64_t> sums(parts, 0);
    const auto start = Clock::now();
    arrays::kernels::parallelFor(parts, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        const std::uint64_t* p = buffer.data() + c * chunk;
        std::uint64_t a = 0, b = 0, d = 0, e = 0;
        for (std::size_t i = 0; i + 3 < chunk; i += 4) a += p[i], b += p[i + 1], d += p[i + 2], e += p[i + 3];
        sums[c] = a + b + d + e;
      }
    });
    benchmark::DoNotOptimize(sums.data());
    best = std::min(best, benchsupport::secondsSince(start));
  }
  return static_cast<double>(parts * chunk * sizeof(std::uint64_t)) / best / 1e9;
}

Array randomArray(const arrays::Shape& shape, float spread, std::uint64_t seed, Dtype dtype) {
  return arrays::astype(
      arrays::multiply(arrays::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed)),
                       Array(spread)),
      dtype);
}

LMText::Mamba2MixerLayout layout27B() {
  LMText::Mamba2MixerLayout m;
  m.hiddenSize = 2560;
  m.heads = 80;
  m.headDim = 64;
  m.intermediateSize = 80 * 64;
  m.groups = 1;
  m.stateSize = 128;
  m.convKernel = 4;
  m.convBias = true;
  return m;
}

std::size_t parameterBytes(const arrays::nn::Module& module) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : module.flattenedParameters()) bytes += value.nbytes();
  return bytes;
}

// Median seconds of `steps` calls after a few unmeasured ones.
template <class F>
double medianSeconds(int steps, F&& step) {
  for (int i = 0; i < 3; ++i) step();
  std::vector<double> times;
  for (int i = 0; i < steps; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(benchsupport::secondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* what, std::size_t bytes, double secondsPerStep, int reads) {
  const double moved = static_cast<double>(bytes) / secondsPerStep / 1e9;
  const double plain = plainRead(bytes, reads);
  std::printf("%-34s %8.2f MB  %8.1f us  %7.2f GB/s   plain read of the same bytes %7.2f GB/s   ratio %.2f\n", what,
              static_cast<double>(bytes) / 1e6, secondsPerStep * 1e6, moved, plain, moved / plain);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads")) arrays::kernels::setThreadCount(std::strtoul(argv[++i], nullptr, 10));
    if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(argv[++i]);
  }
  std::printf("threads %zu, %d steps each (median)\n", arrays::kernels::threadCount(), steps);
  std::fflush(stdout);
  const LMText::Mamba2MixerLayout m = layout27B();
  const std::int64_t W = m.convDim(), h = m.heads, p = m.headDim, n = m.stateSize;

  // The state-space step alone.
  LMText::SSMInputs in;
  in.x = randomArray({1, 1, h, p}, 1.0f, 1, Dtype::BFloat16);
  in.aLog = randomArray({h}, 0.5f, 2, Dtype::Float32);
  in.B = randomArray({1, 1, 1, n}, 0.5f, 3, Dtype::BFloat16);
  in.C = randomArray({1, 1, 1, n}, 0.5f, 4, Dtype::BFloat16);
  in.D = randomArray({h}, 1.0f, 5, Dtype::Float32);
  in.dt = randomArray({1, 1, h}, 1.0f, 6, Dtype::BFloat16);
  in.dtBias = randomArray({h}, 0.5f, 7, Dtype::Float32);
  in.state = randomArray({1, h, p, n}, 1.0f, 8, Dtype::Float32);
  const std::size_t stateBytes =
      2 * in.state->nbytes() + in.x.nbytes() + in.B.nbytes() + in.C.nbytes() + in.dt.nbytes();
  report("state-space step (f32 state)", stateBytes,
         medianSeconds(steps,
                       [&] {
                         const LMText::SSMResult r = LMText::ssmUpdate(in);
                         benchmark::DoNotOptimize(r.state.rawData());
                       }),
         20);

  for (const bool quantized : {false, true}) {
    LMText::Mamba2Mixer mixer(m);
    std::map<std::string, Array> values;
    std::uint64_t seed = 100;
    for (const auto& [key, value] : mixer.flattenedParameters())
      values[key] =
          randomArray(value.shape(), key.find("norm") != std::string::npos ? 0.1f : 0.02f, seed++, Dtype::BFloat16);
    if (quantized) {
      arrays::nn::quantize(
          mixer,
          [](const std::string&, const arrays::nn::Module& leaf) -> std::optional<arrays::nn::QuantizationSettings> {
            if (!dynamic_cast<const arrays::nn::Linear*>(&leaf)) return std::nullopt;
            return arrays::nn::QuantizationSettings{64, 4, arrays::QuantizationMode::affine};
          });
      for (const char* layer : {"in_proj", "out_proj"}) {
        const std::string name = std::string(layer) + ".weight";
        const auto [wq, scales, biases] = arrays::quantize(values.at(name), 64, 4);
        values[name] = wq;
        values[std::string(layer) + ".scales"] = arrays::astype(scales, Dtype::BFloat16);
        values[std::string(layer) + ".biases"] = arrays::astype(biases, Dtype::BFloat16);
      }
    }
    mixer.update(values);
    mixer.setTraining(false);
    LMCommon::MambaCache cache;
    cache.setSlot(0, arrays::zeros({1, m.convKernel - 1, W}, Dtype::BFloat16));
    cache.setSlot(1, randomArray({1, h, p, n}, 1.0f, 9, Dtype::Float32));
    const Array u = randomArray({1, 1, m.hiddenSize}, 1.0f, 10, Dtype::BFloat16);
    const std::size_t bytes = parameterBytes(mixer) + 2 * cache.slot(1).nbytes() + 2 * cache.slot(0).nbytes();
    report(quantized ? "mixer step, 4-bit weights" : "mixer step, bfloat16 weights", bytes,
           medianSeconds(steps,
                         [&] {
                           const Array y = mixer(u, std::nullopt, &cache);
                           benchmark::DoNotOptimize(y.rawData());
                         }),
           10);
  }
  return 0;
}
