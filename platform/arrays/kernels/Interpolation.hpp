// Resizing the two spatial axes of planes of float32 pixels: bicubic (with
// optional corner alignment and a widened filter when shrinking) and nearest
// neighbour. Planes are stored one after another, each row-major.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

// The cubic convolution weight with a = -0.5 at distance x: 1 at 0, 0 at
// distances 1 and 2 and beyond.
template <class T>
T cubicConvolutionWeight(T x) {
  constexpr T a = T(-0.5);
  x = std::fabs(x);
  if (x <= T(1)) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < T(2)) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
  return T(0);
}

// The shape of one resize: `planes` planes of inH × inW pixels become planes
// of outH × outW pixels. Every side is at least 1.
struct InterpolationShape {
  std::size_t planes = 0;
  std::size_t inH = 0, inW = 0, outH = 0, outW = 0;
};

// How the bicubic resize samples. With `alignCorners` (and both output sides
// above 1) the corner pixels of source and result coincide, otherwise pixel
// centres map onto pixel centres. With `antialias` the filter of an axis is
// stretched by its filter scale, so that every source pixel counts when
// shrinking; `support` is the filter's half-width before stretching.
struct BicubicSampling {
  bool alignCorners = false;
  bool antialias = false;
  float filterScaleH = 1.0f, filterScaleW = 1.0f;
  float support = 2.0f;
};

// Each output pixel is the cubic-weighted mean of the source pixels within
// the support of its source coordinate (the window cut to the plane, the
// weights divided by their sum unless that sum is at most 1e-8). Runs on the
// worker pool over planes and rows.
void bicubicResize(const float* input, const InterpolationShape& shape, const BicubicSampling& sampling, float* output);

// Each output pixel copies source pixel (floor(y · inH / outH), floor(x · inW
// / outW)), clamped to the plane.
void nearestResize(const float* input, const InterpolationShape& shape, float* output);

}  // namespace arrays::kernels
