// Pairwise rotation of bfloat16 rows (group size 128, 8 rounds) against a
// plain copy of the same bytes, and bicubic resizing of a 1024 × 1024
// three-channel picture to 512 × 512 on one thread against all threads.
// Every figure is the median of many runs measured in this one run, and
// printed as a ratio, since the machines are shared and noisy.
#include <LMCommon/layers/InterpolationUtils.hpp>
#include <LMCommon/layers/PairwiseRotation.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Median wall time of `fn` in microseconds over `runs` runs after a warm-up.
double medianMicros(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Only the middle element needs its sorted place. With 15 runs that is index 7, the true median;
  // with 100 it is index 50, the upper of the two middle values.
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

// Builds a layer with random angles and pairings from a fixed seed, so each run rotates alike.
// dims must be a multiple of 128: 4096 gives 32 groups, 8 × 2048 angles and 8 × 4096 pair entries.
LMCommon::PairwiseRotation preparedRotation(std::int64_t dims) {
  LMCommon::PairwiseRotation layer(dims, 128, 8);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
  std::vector<float> theta(static_cast<std::size_t>(8 * dims / 2));
  for (float& t : theta) t = angle(random);
  std::vector<std::int16_t> pairs, order(128);
  for (int k = 0; k < 8; ++k)
    for (std::int64_t g = 0; g < dims / 128; ++g) {
      // Each group in each round gets its own permutation of 0 to 127, so every index within the
      // group occurs exactly once per round.
      std::iota(order.begin(), order.end(), std::int16_t{0});
      std::shuffle(order.begin(), order.end(), random);
      pairs.insert(pairs.end(), order.begin(), order.end());
    }
  layer.setParameter("theta", arrays::Array(theta, arrays::Shape{8, dims / 2}));
  layer.setParameter("pairs", arrays::Array(pairs, arrays::Shape{8, dims}));
  // Comes after both parameters are set, as rotationFigures takes its sines, cosines and packed
  // pairs from the layer's rotation state.
  layer.prepareDerivedRotationState();
  return layer;
}

void rotationFigures(std::int64_t rows, std::int64_t dims) {
  const auto layer = preparedRotation(dims);
  const arrays::Array x = arrays::random::normal({rows, dims}, arrays::Dtype::BFloat16, 0, 1, arrays::random::key(2));
  // A reference into the layer, which therefore has to outlive the timing loops.
  const auto& s = layer.rotationState();
  // A single row is 8 KiB and 512 rows are 4 MiB, so the short case gets more runs to steady its
  // median.
  const int runs = rows == 1 ? 2000 : 100;
  std::vector<std::byte> copy(x.nbytes());
  // The copy is timed once, outside the thread loop, so both thread settings are held against the
  // same single-threaded baseline.
  const double copyTime = medianMicros(runs, [&] { std::memcpy(copy.data(), x.rawData(), x.nbytes()); });
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    arrays::kernels::setThreadCount(threads);
    const double t = medianMicros(runs, [&] {
      const arrays::Array y =
          LMCommon::applyPairwiseRotation(x, s.cosTheta, s.sinTheta, s.packedPairs, s.scalesFlat, 128, 8);
      if (y.size() != x.size()) std::abort();
    });
    std::printf("rotation [%lld, %lld] bfloat16, %zu thread(s): %.1f us, copy %.2f us, ratio to copy %.1f\n",
                static_cast<long long>(rows), static_cast<long long>(dims), arrays::kernels::threadCount(), t, copyTime,
                t / copyTime);
  }
}

void bicubicFigures() {
  const arrays::Array picture =
      arrays::random::uniform({1, 3, 1024, 1024}, arrays::Dtype::Float32, arrays::random::key(3));
  double times[2];
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    arrays::kernels::setThreadCount(threads);
    // The comparison serves as the index: one thread lands in slot 0, the setting 0 in slot 1.
    times[threads == 0] = medianMicros(15, [&] {
      const arrays::Array y =
          LMCommon::bicubicInterpolate(picture, LMCommon::InterpolationSize{512, 512}, std::nullopt, false, true);
      if (y.size() != 3 * 512 * 512) std::abort();
    });
  }
  // threadCount() is read after the loop, while the setting 0 is still in force, so it belongs to
  // times[1]. Times of 8000 and 1000 us would print a speed-up of 8.0.
  std::printf(
      "bicubic [1, 3, 1024, 1024] -> 512 x 512 with antialiasing: 1 thread %.0f us, %zu threads %.0f us, "
      "speed-up %.1f\n",
      times[0], arrays::kernels::threadCount(), times[1], times[0] / times[1]);
}

}  // namespace

int main() {
  rotationFigures(1, 4096);
  rotationFigures(512, 4096);
  bicubicFigures();
  return 0;
}
