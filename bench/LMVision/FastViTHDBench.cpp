// The FastViTHD encoder at a full-size shape (widths 96 to 1536 over five
// stages of 2, 12, 24, 4 and 2 blocks, the last two attention) on one
// 1024 x 1024 picture, with random float32 weights. Prints the encoder's
// time and, for each dense convolution shape it runs (the stem's 3 x 3 and
// the 1 x 1 feed-forward and patch convolutions), the encoder's own
// convolution layer against OpenBLAS sgemm on its im2col product shape, timed
// alternately in the same run (best of the repetitions). Ratio = sgemm time
// / convolution time, so above 1 is faster than sgemm. The depthwise rows
// ("dw", one kernel per channel; two output channels per input channel in
// the patch embedding and the expansion block) have no product of their own:
// they are set against sgemm on [positions, taps] x [taps, channels], the
// same multiply-adds and output.
// Usage: LMVision_fastvithd_bench [reps]
#include <LMVision/families/fastvlm/FastViTHD.hpp>

#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Conv.hpp>
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include <BenchTiming.hpp>

namespace {

using arrays::Array;

Array randomArray(const arrays::Shape& shape, std::mt19937& random, float spread) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(static_cast<std::size_t>(arrays::shapeSize(shape)));
  for (auto& x : v) x = normal(random);
  return Array(v, shape);
}

struct ConvShape {
  const char* name;
  std::int64_t side, in, out, kernel;
  int stride;
  bool depthwise = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 2;
  const auto configuration = LMVision::FastVLMConfiguration::VisionConfiguration::decode(LMCommon::JSON5Reader::parse(
      R"({cls_ratio: 2.0, down_patch_size: 7, down_stride: 2, downsamples: [true, true, true, true],
          embed_dims: [96, 192, 384, 768, 1536], hidden_size: 1024, image_size: 1024, intermediate_size: 3072,
          layers: [2, 12, 24, 4, 2], layer_scale_init_value: 1e-6, mlp_ratios: [4, 4, 4, 4, 4], num_classes: 0,
          patch_size: 64, pos_embs_shapes: [null, null, null, [7, 7], [7, 7]], projection_dim: 768,
          repmixer_kernel_size: 3,
          token_mixers: ["repmixer", "repmixer", "repmixer", "attention", "attention"]})"));
  LMVision::FastViTHD::FastViTHDModel encoder(configuration);
  std::mt19937 random(1);
  std::map<std::string, Array> weights;
  for (const auto& [key, placeholder] : encoder.flattenedParameters())
    weights[key] = key.ends_with("running_var") ? arrays::ones(placeholder.shape())
                                                : randomArray(placeholder.shape(), random, 0.02f);
  encoder.update(weights);
  const Array pixels = randomArray({1, 1024, 1024, 3}, random, 1.0f);

  const std::vector<ConvShape> shapes = {{"stem.0 3x3/2", 1024, 3, 96, 3, 2},
                                         {"s0 fc1", 256, 96, 384, 1, 1},
                                         {"s0 fc2", 256, 384, 96, 1, 1},
                                         {"s1 fc1", 128, 192, 768, 1, 1},
                                         {"s1 fc2", 128, 768, 192, 1, 1},
                                         {"s2 fc1", 64, 384, 1536, 1, 1},
                                         {"s2 fc2", 64, 1536, 384, 1, 1},
                                         {"s3 fc1", 32, 768, 3072, 1, 1},
                                         {"s4 fc1", 16, 1536, 6144, 1, 1},
                                         {"embed 1x1", 64, 384, 384, 1, 1},
                                         {"dw stem.1 3x3/2", 512, 96, 96, 3, 2, true},
                                         {"dw s0 mix 3x3", 256, 96, 96, 3, 1, true},
                                         {"dw s0 ffn 7x7", 256, 96, 96, 7, 1, true},
                                         {"dw s2 ffn 7x7", 64, 384, 384, 7, 1, true},
                                         {"dw embed 7x7/2", 256, 96, 192, 7, 2, true},
                                         {"dw cpe 7x7", 32, 768, 768, 7, 1, true},
                                         {"dw exp 3x3", 16, 1536, 3072, 3, 1, true}};
  arrays::kernels::setThreadCount(0);
  const std::size_t all = arrays::kernels::threadCount();
  std::printf("FastViTHD encoder, 1024 x 1024 picture, best of %d\n", reps);
  for (std::size_t threads : {all}) {
    arrays::kernels::setThreadCount(threads);
    double time = 1e30;
    const arrays::Shape grid = encoder(pixels).features.shape();
    std::printf("features [%ld, %ld, %ld, %ld]\n", static_cast<long>(grid[0]), static_cast<long>(grid[1]),
                static_cast<long>(grid[2]), static_cast<long>(grid[3]));
    for (int r = 0; r < reps; ++r)
      time = std::min(time, benchsupport::secondsOf([&] { arrays::eval({encoder(pixels).features}); }));
    std::printf("threads %zu: encoder %.3f s\n", threads, time);
    std::printf("%-16s %8s %6s %6s %12s %12s %8s\n", "convolution", "M", "K", "N", "sgemm GF/s", "conv GF/s", "ratio");
    for (const auto& s : shapes) {
      const std::int64_t outSide = s.side / s.stride, M = outSide * outSide;
      const std::int64_t K = s.kernel * s.kernel * (s.depthwise ? 1 : s.in);
      const Array x = randomArray({1, s.side, s.side, s.in}, random, 1.0f);
      const Array w = randomArray({s.out, s.kernel, s.kernel, s.depthwise ? 1 : s.in}, random, 0.02f);
      const Array a = randomArray({M, K}, random, 1.0f);
      std::vector<float> y(static_cast<std::size_t>(M * s.out));
      const int pad = static_cast<int>(s.kernel / 2);
      auto blas = [&] {
        arrays::kernels::blasSgemm(true, M, s.out, K, a.data<float>(), K, w.data<float>(), K, 0.0f, y.data(), s.out);
      };
      const int groups = s.depthwise ? static_cast<int>(s.in) : 1;
      LMVision::FastViTHD::Convolution layer({s.in, s.out, s.kernel, s.kernel, s.stride, pad, 1, groups, false});
      layer.update(std::map<std::string, Array>{{"weight", w}});
      auto conv = [&] { arrays::eval({layer(x)}); };
      blas();
      conv();
      double tb = 1e30, tc = 1e30;
      for (int r = 0; r < reps + 1; ++r) {
        tb = std::min(tb, benchsupport::secondsOf(blas));
        tc = std::min(tc, benchsupport::secondsOf(conv));
      }
      const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(K) * static_cast<double>(s.out);
      std::printf("%-16s %8ld %6ld %6ld %12.1f %12.1f %8.2f\n", s.name, static_cast<long>(M), static_cast<long>(K),
                  static_cast<long>(s.out), flops / tb / 1e9, flops / tc / 1e9, tb / tc);
    }
  }
  return 0;
}
