// The Qwen2-VL vision tower at the size of the 2B model (depth 32, width
// 1280, 16 heads, MLP ratio 4, output width 1536) on one 448 x 448 picture
// (1,024 patches), with random float32 weights. Prints the whole tower's
// time and, for every matrix product shape the tower runs, the time of the
// array layer's product against OpenBLAS sgemm on the same shapes, timed
// alternately in the same run (best of the repetitions; the machine is
// shared, and other load only ever adds time). Ratio = sgemm time / array
// product time, so above 1 is faster than sgemm.
// Usage: LMVision_qwenvl_tower_bench [reps]
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>

#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include <BenchTiming.hpp>

namespace {

using arrays::Array;

Array randomMatrix(std::int64_t rows, std::int64_t cols, std::mt19937& random, float spread) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(static_cast<std::size_t>(rows * cols));
  for (auto& x : v) x = normal(random);
  return Array(v, {rows, cols});
}

struct ProductShape {
  const char* name;
  std::int64_t rows, in, out, perTower;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto configuration = LMVision::Qwen2VLConfiguration::VisionConfiguration::decode(LMCommon::JSON5Reader::parse(
      R"({depth: 32, embed_dim: 1280, hidden_size: 1536, num_heads: 16, patch_size: 14, mlp_ratio: 4,
          spatial_patch_size: 14, spatial_merge_size: 2, temporal_patch_size: 2})"));
  LMVision::Qwen2VLVision::VisionModel tower(configuration);
  std::mt19937 random(1);
  std::map<std::string, Array> weights;
  for (const auto& [key, placeholder] : tower.flattenedParameters()) {
    const auto& shape = placeholder.shape();
    const std::int64_t size = arrays::shapeSize(shape);
    weights[key] = arrays::reshape(randomMatrix(1, size, random, 0.02f), shape);
  }
  tower.update(weights);
  const Array pixels = randomMatrix(1024, 3 * 2 * 14 * 14, random, 1.0f);
  const std::vector<LMCommon::THW> grid{LMCommon::THW(1, 32, 32)};

  const std::vector<ProductShape> shapes = {{"patch_embed", 1024, 1176, 1280, 1}, {"attn.qkv", 1024, 1280, 3840, 32},
                                            {"attn.proj", 1024, 1280, 1280, 32},  {"mlp.fc1", 1024, 1280, 5120, 32},
                                            {"mlp.fc2", 1024, 5120, 1280, 32},    {"merger.0", 256, 5120, 5120, 1},
                                            {"merger.2", 256, 5120, 1536, 1}};
  // The default count: the cores this process may run on.
  arrays::kernels::setThreadCount(0);
  const std::size_t all = arrays::kernels::threadCount();
  std::printf("Qwen2-VL-2B-shaped vision tower, 448 x 448 picture (1024 patches), best of %d\n", reps);
  for (std::size_t threads : {std::size_t{1}, all}) {
    arrays::kernels::setThreadCount(threads);
    double towerTime = 1e30;
    (void)tower(pixels, grid);
    for (int r = 0; r < reps; ++r)
      towerTime = std::min(towerTime, benchsupport::secondsOf([&] { (void)tower(pixels, grid); }));
    std::printf("\nthreads %zu: tower %.3f s\n", threads, towerTime);
    std::printf("%-12s %6s %6s %6s %12s %12s %8s\n", "product", "M", "K", "N", "sgemm GF/s", "arrays GF/s", "ratio");
    double blasTotal = 0, arraysTotal = 0;
    for (const auto& s : shapes) {
      const Array x = randomMatrix(s.rows, s.in, random, 1.0f);
      const Array w = randomMatrix(s.out, s.in, random, 0.02f);
      std::vector<float> y(static_cast<std::size_t>(s.rows * s.out));
      const float* xd = x.data<float>();
      const float* wd = w.data<float>();
      auto blas = [&] {
        arrays::kernels::blasSgemm(true, s.rows, s.out, s.in, xd, s.in, wd, s.in, 0.0f, y.data(), s.out);
      };
      auto product = [&] { (void)arrays::matmul(x, arrays::swapaxes(w, 0, 1)); };
      blas();
      product();
      double tb = 1e30, ta = 1e30;
      for (int r = 0; r < reps; ++r) {
        tb = std::min(tb, benchsupport::secondsOf(blas));
        ta = std::min(ta, benchsupport::secondsOf(product));
      }
      const double flops = 2.0 * s.rows * s.in * s.out;
      std::printf("%-12s %6ld %6ld %6ld %12.1f %12.1f %8.2f\n", s.name, static_cast<long>(s.rows),
                  static_cast<long>(s.in), static_cast<long>(s.out), flops / tb / 1e9, flops / ta / 1e9, tb / ta);
      blasTotal += tb * static_cast<double>(s.perTower);
      arraysTotal += ta * static_cast<double>(s.perTower);
    }
    std::printf("all products of one tower pass: sgemm %.3f s, arrays %.3f s, ratio %.2f\n", blasTotal, arraysTotal,
                blasTotal / arraysTotal);
  }
  return 0;
}
