// Kernel speed as ratios measured in one run, because the machine is shared:
// decode-shaped products (one activation row) against a plain read of the
// same bytes, and prefill-shaped products (512 rows) against OpenBLAS sgemm
// on the dequantised float32 weights (for bfloat16 weights, on their float32
// values). Each pair is timed alternately and the
// best times compared (other load on the machine only ever adds time). With
// one thread the ratio of the best CPU times is printed too.
// Decoding a real model reads every matrix from memory, never from cache, so
// the decode table cycles through enough copies of each matrix to exceed the
// last-level cache (256 MiB in all) for both the kernel and the plain read;
// "warm" times one cache-resident copy instead.
// Usage: arrays_kernels_bench [quick] [decode | prefill] [warm]
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/QuantMatmul.hpp>

#include <benchmark/benchmark.h>

#include <BenchTiming.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

using namespace arrays::kernels;

namespace {

using benchsupport::timePair;
using benchsupport::Times;

// With one thread all work runs on the calling thread, so the ratio of its
// CPU times leaves out the time the shared machine gave to other processes.
void printCpuRatio(const Times& a, const Times& b, std::size_t threads) {
  if (threads == 1) std::printf("   cpu %.2f", a.cpu / b.cpu);
  std::printf("\n");
}

struct Span {
  const void* data;
  std::size_t bytes;
};

// Reads every byte of the spans (summing 64-bit words), split over the
// kernels' thread pool like the products are.
std::uint64_t readAll(const std::vector<Span>& spans) {
  std::atomic<std::uint64_t> total{0};
  for (const Span& s : spans) {
    const auto* words = static_cast<const std::uint64_t*>(s.data);
    const std::size_t n = s.bytes / 8;
    parallelFor(n, 4096, [&](std::size_t b, std::size_t e) {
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

struct QuantWeights {
  std::vector<std::uint32_t> packed;
  std::vector<std::uint8_t> scales, biases;  // raw bytes: bf16 for affine, one byte per group otherwise
  QuantizedMatrix m;
  QuantWeights() = default;
  QuantWeights(const QuantWeights& o) : packed(o.packed), scales(o.scales), biases(o.biases), m(o.m) {
    m.packed = packed.data();
    m.scales = scales.data();
    m.biases = biases.empty() ? nullptr : biases.data();
  }
  QuantWeights& operator=(const QuantWeights&) = delete;
  std::size_t bytes() const { return packed.size() * 4 + scales.size() + biases.size(); }
  std::vector<Span> spans() const {
    return {{packed.data(), packed.size() * 4}, {scales.data(), scales.size()}, {biases.data(), biases.size()}};
  }
};

// The weight formats compared: affine 4 and 8 bits with bfloat16 scales and
// biases, and the microscaled formats with their own group sizes.
struct Kind {
  const char* label;
  QuantLayout layout;
};

const Kind kKinds[] = {{"q4 g64", {4, 64, QuantFormat::affine}},
                       {"q8 g64", {8, 64, QuantFormat::affine}},
                       {"mxfp4 g32", {4, 32, QuantFormat::mxfp4}},
                       {"mxfp8 g32", {8, 32, QuantFormat::mxfp8}},
                       {"nvfp4 g16", {4, 16, QuantFormat::nvfp4}}};

QuantWeights makeWeights(std::size_t rows, std::size_t cols, QuantLayout layout) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  std::vector<float> w(rows * cols);
  for (auto& v : w) v = dist(rng);
  QuantWeights q;
  const std::size_t groups = rows * cols / std::size_t(layout.groupSize);
  q.packed.resize(rows * packedWords(cols, layout.bits));
  if (layout.format == QuantFormat::affine) {
    q.scales.resize(groups * 2);
    q.biases.resize(groups * 2);
    quantizeAffine(w.data(), ScalarType::Float32, rows, cols, layout, q.packed.data(), q.scales.data(), q.biases.data(),
                   ScalarType::BFloat16);
  } else {
    // nvfp4 with the global scale that puts the largest block scale at the
    // top of e4m3, as checkpoints do.
    q.scales.resize(groups);
    float amax = 0.0f;
    for (float v : w) amax = std::max(amax, std::fabs(v));
    q.m.globalScale = layout.format == QuantFormat::nvfp4 ? amax / (6.0f * 448.0f) : 1.0f;
    quantizeMicroscaled(w.data(), ScalarType::Float32, rows, cols, layout, q.packed.data(), q.scales.data(),
                        q.m.globalScale);
  }
  q.m.packed = q.packed.data();
  q.m.scales = q.scales.data();
  q.m.biases = q.biases.empty() ? nullptr : q.biases.data();
  q.m.scaleType = ScalarType::BFloat16;
  q.m.rows = rows;
  q.m.cols = cols;
  q.m.layout = layout;
  return q;
}

std::vector<float> randomVector(std::size_t n) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

struct Shape {
  std::size_t rows, cols;  // weights [rows, cols]: rows outputs, cols inputs
};

// How many copies of a matrix of `bytes` make a working set beyond the cache.
std::size_t coldCopies(std::size_t bytes, bool warm) {
  const std::size_t workingSet = std::size_t(256) << 20;
  return warm ? 1 : std::max<std::size_t>(1, (workingSet + bytes - 1) / bytes);
}

void decodeTable(const std::vector<Shape>& shapes, const std::vector<std::size_t>& threads, int reps, bool warm) {
  std::printf("\nDecode (1 activation row, y = x · Wᵀ, %s), ratio = read time / kernel time\n",
              warm ? "one cache-resident copy" : "copies cycled through 256 MiB");
  std::printf("%-14s %-10s %8s %10s %12s %12s %8s\n", "weights", "kind", "threads", "MiB", "read GB/s", "kernel GB/s",
              "ratio");
  for (const Shape& s : shapes) {
    auto x = randomVector(s.cols);
    std::vector<float> y(s.rows);
    for (const Kind& kind : kKinds) {
      const QuantWeights q = makeWeights(s.rows, s.cols, kind.layout);
      std::vector<QuantWeights> copies;
      copies.reserve(coldCopies(q.bytes(), warm));
      while (copies.size() < copies.capacity()) copies.emplace_back(q);
      std::vector<Span> spans;
      for (const auto& c : copies)
        for (const Span& sp : c.spans()) spans.push_back(sp);
      const double count = double(copies.size());
      for (std::size_t t : threads) {
        setThreadCount(t);
        auto [r, k] = timePair([&] { benchmark::DoNotOptimize(readAll(spans)); },
                               [&] {
                                 for (const auto& c : copies) quantizedMatmulTransposed(x.data(), 1, c.m, y.data());
                               },
                               reps);
        r.wall /= count;
        k.wall /= count;
        r.cpu /= count;
        k.cpu /= count;
        double mb = q.bytes() / 1048576.0;
        std::printf("%5zux%-8zu %-10s %8zu %10.1f %12.1f %12.1f %8.2f", s.rows, s.cols, kind.label, t, mb,
                    q.bytes() / r.wall / 1e9, q.bytes() / k.wall / 1e9, r.wall / k.wall);
        printCpuRatio(r, k, t);
      }
    }
    std::vector<std::uint16_t> wbf(s.rows * s.cols);
    for (std::size_t i = 0; i < wbf.size(); ++i) wbf[i] = floatToBf16(0.01f * float(int(i % 200) - 100));
    const std::size_t bytes = wbf.size() * 2;
    std::vector<std::vector<std::uint16_t>> bfCopies(coldCopies(bytes, warm), wbf);
    std::vector<Span> bfSpans;
    for (const auto& c : bfCopies) bfSpans.push_back({c.data(), bytes});
    const double count = double(bfCopies.size());
    for (std::size_t t : threads) {
      setThreadCount(t);
      auto [r, k] = timePair([&] { benchmark::DoNotOptimize(readAll(bfSpans)); },
                             [&] {
                               for (const auto& c : bfCopies)
                                 gemm(1, s.rows, s.cols, {x.data(), ScalarType::Float32, s.cols},
                                      {c.data(), ScalarType::BFloat16, s.cols}, true, y.data(), s.rows);
                             },
                             reps);
      r.wall /= count;
      k.wall /= count;
      r.cpu /= count;
      k.cpu /= count;
      std::printf("%5zux%-8zu %-10s %8zu %10.1f %12.1f %12.1f %8.2f", s.rows, s.cols, "bf16", t, bytes / 1048576.0,
                  bytes / r.wall / 1e9, bytes / k.wall / 1e9, r.wall / k.wall);
      printCpuRatio(r, k, t);
    }
  }
}

void prefillTable(const std::vector<Shape>& shapes, const std::vector<std::size_t>& threads, int reps) {
  const std::size_t M = 512;
  std::printf("\nPrefill (%zu activation rows), ratio = sgemm time on dequantised f32 / kernel time\n", M);
  std::printf("%-14s %-10s %8s %12s %12s %8s\n", "weights", "kind", "threads", "sgemm GF/s", "kernel GF/s", "ratio");
  for (const Shape& s : shapes) {
    auto x = randomVector(M * s.cols);
    std::vector<float> y(M * s.rows);
    double flops = 2.0 * M * s.rows * s.cols;
    for (const Kind& kind : kKinds) {
      auto q = makeWeights(s.rows, s.cols, kind.layout);
      std::vector<float> deq(s.rows * s.cols);
      dequantizeAffine(q.m, deq.data(), ScalarType::Float32);
      for (std::size_t t : threads) {
        setThreadCount(t);
        auto [b, k] = timePair(
            [&] { blasSgemm(true, M, s.rows, s.cols, x.data(), s.cols, deq.data(), s.cols, 0.0f, y.data(), s.rows); },
            [&] { quantizedMatmulTransposed(x.data(), M, q.m, y.data()); }, reps);
        std::printf("%5zux%-8zu %-10s %8zu %12.1f %12.1f %8.2f", s.rows, s.cols, kind.label, t, flops / b.wall / 1e9,
                    flops / k.wall / 1e9, b.wall / k.wall);
        printCpuRatio(b, k, t);
      }
    }
    // bfloat16 weights through the linear-layer product (our own tiled
    // kernels, whose rows do not depend on the row count).
    std::vector<std::uint16_t> wbf(s.rows * s.cols);
    std::vector<float> wf(wbf.size());
    for (std::size_t i = 0; i < wbf.size(); ++i) {
      wbf[i] = floatToBf16(0.01f * float(int(i % 200) - 100));
      wf[i] = bf16ToFloat(wbf[i]);
    }
    for (std::size_t t : threads) {
      setThreadCount(t);
      auto [b, k] = timePair(
          [&] { blasSgemm(true, M, s.rows, s.cols, x.data(), s.cols, wf.data(), s.cols, 0.0f, y.data(), s.rows); },
          [&] {
            gemm(M, s.rows, s.cols, {x.data(), ScalarType::Float32, s.cols}, {wbf.data(), ScalarType::BFloat16, s.cols},
                 true, y.data(), s.rows);
          },
          reps);
      std::printf("%5zux%-8zu %-10s %8zu %12.1f %12.1f %8.2f", s.rows, s.cols, "bf16", t, flops / b.wall / 1e9,
                  flops / k.wall / 1e9, b.wall / k.wall);
      printCpuRatio(b, k, t);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, decodeOnly = false, prefillOnly = false, warm = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "quick") == 0;
    decodeOnly = decodeOnly || std::strcmp(argv[i], "decode") == 0;
    prefillOnly = prefillOnly || std::strcmp(argv[i], "prefill") == 0;
    warm = warm || std::strcmp(argv[i], "warm") == 0;
  }
  const std::size_t all = threadCount();
  std::vector<std::size_t> threads{1, all};
  std::vector<Shape> shapes{{896, 4864}, {4096, 4096}, {4096, 14336}};
  std::printf("threads available: %zu\n", all);
  if (!prefillOnly) decodeTable(shapes, threads, quick ? 5 : (warm ? 30 : 8), warm);
  if (!decodeOnly) prefillTable(quick ? std::vector<Shape>{{896, 4864}} : shapes, threads, quick ? 2 : 3);
  setThreadCount(0);
  return 0;
}
