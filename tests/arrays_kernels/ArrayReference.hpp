// Double-precision references over arrays for the matrix-product tests.
#pragma once

#include <arrays/Array.hpp>

#include <random>
#include <vector>

namespace arrays::testing {

// Random values stored as `dtype`.
inline Array randomArray(const Shape& shape, Dtype dtype, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  // A fixed seed makes a failure reproducible; operands that should differ need different seeds.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(shapeSize(shape)));
  for (auto& x : v) x = dist(rng);
  // The draws are float32 and are rounded here when dtype is narrower, so a reference must read
  // the values back from the array, not from v.
  return Array(v, shape, dtype);
}

// numpy-style matmul in double over arrays of at least two dimensions, with
// the leading axes broadcast; also returns Σ|a·b| per element as an error
// scale.
struct Product {
  Shape shape;
  std::vector<double> value, magnitude;
};

// Expects matching inner dimensions and broadcastable batch axes without checking them. Operands
// are read back as float32, which holds 16-bit float values exactly, and the sums run in double.
inline Product referenceMatmul(const Array& a, const Array& b) {
  std::vector<float> av = a.toVector<float>(), bv = b.toVector<float>();
  const int na = a.ndim(), nb = b.ndim();
  const std::int64_t M = a.shape()[na - 2], K = a.shape()[na - 1], N = b.shape()[nb - 1];
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  const std::size_t n = std::max(ba.size(), bb.size());
  while (ba.size() < n) ba.insert(ba.begin(), 1);
  while (bb.size() < n) bb.insert(bb.begin(), 1);
  Shape batch(n);
  // Shapes were padded with leading 1s above, so the larger extent is the broadcast one: {3, 1}
  // and {2} give {3, 2}.
  for (std::size_t i = 0; i < n; ++i) batch[i] = std::max(ba[i], bb[i]);
  std::int64_t count = 1;
  for (auto d : batch) count *= d;
  Product p;
  p.shape = batch;
  p.shape.push_back(M);
  p.shape.push_back(N);
  p.value.assign(static_cast<std::size_t>(count * M * N), 0.0);
  p.magnitude = p.value;
  for (std::int64_t i = 0; i < count; ++i) {
    // Splits the flat batch index into axis indices, last axis first, and rebuilds each operand's
    // own flat index, where an axis of size 1 stays at 0. With batches {3, 1} and {1, 2}, i = 5
    // has indices (2, 1), giving ia = 2 and ib = 1.
    std::int64_t rest = i, ia = 0, ib = 0, sa = 1, sb = 1;
    for (int d = static_cast<int>(n) - 1; d >= 0; --d) {
      std::int64_t idx = rest % batch[d];
      rest /= batch[d];
      ia += (ba[d] == 1 ? 0 : idx) * sa;
      ib += (bb[d] == 1 ? 0 : idx) * sb;
      sa *= ba[d];
      sb *= bb[d];
    }
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t j = 0; j < N; ++j) {
        double s = 0, mag = 0;
        for (std::int64_t k = 0; k < K; ++k) {
          double x = av[(ia * M + m) * K + k], y = bv[(ib * K + k) * N + j];
          s += x * y;
          mag += std::abs(x * y);
        }
        p.value[(i * M + m) * N + j] = s;
        p.magnitude[(i * M + m) * N + j] = mag;
      }
  }
  return p;
}

}  // namespace arrays::testing
