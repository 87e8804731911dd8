// Random rotation parameters for the rotated layers' tests, and the plain
// definition of the rotation they are checked against: per row and group,
// scale every channel, then apply the rounds in order, each pair (i, j)
// turning (a, b) into (a cos + b sin, b cos - a sin).
#pragma once

#include "shared/TestArrays.hpp"
#include <LMCommon/layers/PairwiseRotation.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace RotationFixtures {

// Rows of uniform values in [-2, 2) of the given type.
inline arrays::Array randomRows(arrays::Shape shape, unsigned seed, arrays::Dtype dtype) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> u(-2, 2);
  std::vector<float> v(static_cast<std::size_t>(arrays::shapeSize(shape)));
  for (float& f : v) f = u(random);
  return arrays::Array(v, shape).astype(dtype);
}

// Sets "theta", "pairs" and "channel_scales" of a rotated layer (of `dims`
// channels, read from its scales) to random angles, a random pairing of each
// group in every round, and scales in [0.5, 1.5).
inline void fillRandomRotation(arrays::nn::Module& layer, std::int64_t groupSize, unsigned seed) {
  const std::int64_t dims = layer.parameter("channel_scales").size();
  const std::int64_t krot = layer.parameter("theta").dim(0);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f), scale(0.5f, 1.5f);
  std::vector<float> theta(static_cast<std::size_t>(krot * dims / 2)), scales(static_cast<std::size_t>(dims));
  for (float& t : theta) t = angle(random);
  for (float& s : scales) s = scale(random);
  std::vector<std::int16_t> pairs;
  std::vector<std::int16_t> order(static_cast<std::size_t>(groupSize));
  for (std::int64_t k = 0; k < krot; ++k)
    for (std::int64_t g = 0; g < dims / groupSize; ++g) {
      std::iota(order.begin(), order.end(), std::int16_t{0});
      std::shuffle(order.begin(), order.end(), random);
      pairs.insert(pairs.end(), order.begin(), order.end());
    }
  layer.setParameter("theta", arrays::Array(theta, arrays::Shape{krot, dims / 2}));
  layer.setParameter("pairs", arrays::Array(pairs, arrays::Shape{krot, dims}));
  layer.setParameter("channel_scales", arrays::Array(scales, arrays::Shape{1, dims}));
}

inline void fillRandomRotation(LMCommon::PairwiseRotation& layer, unsigned seed) {
  fillRandomRotation(layer, layer.groupSize(), seed);
}

// The rotation of x [..., dims] by a layer's parameters, row by row, in
// float32, as floats in row-major order (not rounded to x's type).
inline std::vector<float> referenceRotation(const arrays::nn::Module& layer, std::int64_t groupSize,
                                            const arrays::Array& x) {
  const auto theta = TestArrays::floatsOf(layer.parameter("theta"));
  const auto pairs = TestArrays::floatsOf(layer.parameter("pairs"));
  const auto scales = TestArrays::floatsOf(layer.parameter("channel_scales"));
  const std::int64_t dims = static_cast<std::int64_t>(scales.size());
  const std::int64_t krot = layer.parameter("theta").dim(0);
  std::vector<float> v = TestArrays::floatsOf(x);
  for (std::size_t row = 0; row < v.size() / static_cast<std::size_t>(dims); ++row) {
    float* r = v.data() + row * static_cast<std::size_t>(dims);
    for (std::int64_t c = 0; c < dims; ++c) r[c] *= scales[static_cast<std::size_t>(c)];
    for (std::int64_t k = 0; k < krot; ++k)
      for (std::int64_t g = 0; g < dims / groupSize; ++g)
        for (std::int64_t p = 0; p < groupSize / 2; ++p) {
          const std::size_t at = static_cast<std::size_t>(k * dims + g * groupSize + 2 * p);
          const std::int64_t i = g * groupSize + static_cast<std::int64_t>(pairs[at]);
          const std::int64_t j = g * groupSize + static_cast<std::int64_t>(pairs[at + 1]);
          const float t = theta[static_cast<std::size_t>(k * dims / 2 + g * groupSize / 2 + p)];
          const float a = r[i], b = r[j];
          r[i] = a * std::cos(t) + b * std::sin(t);
          r[j] = b * std::cos(t) - a * std::sin(t);
        }
  }
  return v;
}

inline std::vector<float> referenceRotation(const LMCommon::PairwiseRotation& layer, const arrays::Array& x) {
  return referenceRotation(layer, layer.groupSize(), x);
}

}  // namespace RotationFixtures
