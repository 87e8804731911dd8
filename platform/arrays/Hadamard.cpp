/*
 * Applies the Walsh-Hadamard transform to each row of the last axis. hadamardTransform makes a
 * float32 copy, runs hadamardButterfly and the scaling on each row, in parallel for large inputs,
 * and converts back to the input's floating dtype.
 */
#include <arrays/Hadamard.hpp>

#include <arrays/autodiff/Rules.hpp>
#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

#include <cmath>
#include <string>

namespace arrays {

// Each pass joins neighbouring blocks of `half` values into blocks twice as long. {1, 2, 3, 4}
// becomes {3, -1, 7, -1} and then {10, -2, -4, 0}; n = 1 runs no pass.
void hadamardButterfly(float* row, std::int64_t n) {
  for (std::int64_t half = 1; half < n; half *= 2) {
    for (std::int64_t start = 0; start < n; start += 2 * half) {
      float* lo = row + start;
      float* hi = lo + half;
      for (std::int64_t i = 0; i < half; ++i) {
        // Both values are read first because the next line overwrites lo[i].
        const float a = lo[i], b = hi[i];
        lo[i] = a + b;
        hi[i] = a - b;
      }
    }
  }
}

Array hadamardTransform(const Array& a, std::optional<float> scale) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("hadamardTransform", {&a}, [&] { return hadamardTransform(a, scale); });
  if (a.ndim() < 1) throw ArrayError("hadamardTransform needs at least one dimension");
  const std::int64_t n = a.dim(-1);
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4.
  if (n <= 0 || (n & (n - 1)) != 0)
    throw ArrayError("hadamardTransform needs a last axis whose length is a power of two, got " + std::to_string(n));
  const float factor = scale.value_or(1.0f / std::sqrt(static_cast<float>(n)));
  // A fresh float32 copy that the butterflies may overwrite.
  Array out = copy(astype(a, Dtype::Float32));
  float* data = out.mutableData<float>();
  const std::int64_t rows = out.size() / n;
  auto run = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      float* row = data + r * n;
      hadamardButterfly(row, n);
      for (std::int64_t i = 0; i < n; ++i) row[i] *= factor;
    }
  };
  const std::int64_t work = rows * n;
  if (rows > 1 && work >= detail::kParallelThreshold) {
    // The grain counts rows, not elements, and must be at least one.
    const auto grain = static_cast<std::size_t>(std::max<std::int64_t>(1, detail::kParallelGrain / n));
    kernels::parallelFor(static_cast<std::size_t>(rows), grain, [&](std::size_t b, std::size_t e) {
      run(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
  } else {
    run(0, rows);
  }
  return isFloating(a.dtype()) && a.dtype() != Dtype::Float32 ? astype(out, a.dtype()) : out;
}

}  // namespace arrays
