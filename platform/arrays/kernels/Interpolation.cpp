/*
 * Resizes planes in two ways, both driven by per-axis tables computed once and then only read by
 * the parallel tasks. The bicubic path treats the filter as separable: it blends the source rows
 * of a window into one line, then samples that line for each output pixel, so the vertical work is
 * shared by the whole row. The nearest path only copies through index tables. Both split the work
 * by output row, counted through all planes.
 */
#include <arrays/kernels/Interpolation.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <vector>

namespace arrays::kernels {

namespace {

// The source window of every output position along one axis: first index,
// length and cubic weights (unnormalised), with the sum of the weights.
struct BicubicAxisTaps {
  // Position o owns slots [o * stride, (o + 1) * stride) of weights; those past count[o] stay
  // zero.
  std::size_t stride = 0;  // weights per position
  std::vector<std::size_t> first, count;
  std::vector<float> weights, sums;
};

BicubicAxisTaps bicubicAxisTaps(std::size_t in, std::size_t out, bool alignCorners, bool antialias, float filterScale,
                                float baseSupport) {
  const float support = antialias ? baseSupport * filterScale : baseSupport;
  BicubicAxisTaps taps;
  // A window spans floor(c + s) - floor(c - s) <= 2s + 1 indices.
  taps.stride = static_cast<std::size_t>(std::min<double>(static_cast<double>(in), std::ceil(2.0 * support) + 2.0));
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(out * taps.stride, 0.0f);
  taps.sums.assign(out, 0.0f);
  const float inF = static_cast<float>(in), outF = static_cast<float>(out);
  for (std::size_t o = 0; o < out; ++o) {
    const float p = static_cast<float>(o);
    const float c = alignCorners ? p * (inF - 1.0f) / (outF - 1.0f) : ((p + 0.5f) / outF) * inF - 0.5f;
    // The window is [floor(c - support) + 1, floor(c + support) + 1), cut to the axis. For in = 4,
    // out = 8, o = 0 and support 2 without alignment, c = -0.25, so lo goes from -2 to 0 and hi is
    // 2: pixels 0 and 1.
    const double lo = std::max(0.0, std::floor(static_cast<double>(c - support)) + 1.0);
    const double hi = std::min(static_cast<double>(in), std::floor(static_cast<double>(c + support)) + 1.0);
    const std::size_t start = static_cast<std::size_t>(lo);
    // The cap keeps the weights inside this position's slots; an empty window leaves count and sum
    // at 0.
    const std::size_t n = hi > lo ? std::min(taps.stride, static_cast<std::size_t>(hi - lo)) : 0;
    taps.first[o] = start;
    taps.count[o] = n;
    float* w = &taps.weights[o * taps.stride];
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float d = static_cast<float>(start + k) - c;
      // Dividing the distance stretches the filter: at filterScale 2, a pixel 2 away gets the
      // weight for distance 1.
      w[k] = cubicConvolutionWeight(antialias ? d / filterScale : d);
      sum += w[k];
    }
    taps.sums[o] = sum;
  }
  return taps;
}

}  // namespace

void bicubicResize(const float* input, const InterpolationShape& s, const BicubicSampling& sampling, float* output) {
  // Corner alignment divides by out - 1, so an output side of 1 turns it off for both axes.
  const bool align = sampling.alignCorners && s.outW > 1 && s.outH > 1;
  const BicubicAxisTaps ty =
      bicubicAxisTaps(s.inH, s.outH, align, sampling.antialias, sampling.filterScaleH, sampling.support);
  const BicubicAxisTaps tx =
      bicubicAxisTaps(s.inW, s.outW, align, sampling.antialias, sampling.filterScaleW, sampling.support);
  const std::size_t rows = s.planes * s.outH;
  // About 16384 multiply-adds per chunk, counting both passes of a row. With inW = 64, outW = 128
  // and strides of 6 a row costs 1153, giving 14 rows; the + 1 keeps the divisor above zero.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / (s.inW * ty.stride + s.outW * tx.stride + 1));
  parallelFor(rows, grain, [&](std::size_t r0, std::size_t r1) {
    // The source rows of the output row's window combined with their
    // weights, then each output pixel from its columns of that line.
    std::vector<float> line(s.inW);
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t plane = r / s.outH, yo = r % s.outH;
      const float* src = input + plane * s.inH * s.inW;
      float* dst = output + r * s.outW;
      // The line is reused by the chunk's rows and summed into, so it must be cleared first.
      std::fill(line.begin(), line.end(), 0.0f);
      const float* wy = &ty.weights[yo * ty.stride];
      for (std::size_t k = 0; k < ty.count[yo]; ++k) {
        const float w = wy[k];
        const float* row = src + (ty.first[yo] + k) * s.inW;
        for (std::size_t x = 0; x < s.inW; ++x) line[x] += w * row[x];
      }
      for (std::size_t xo = 0; xo < s.outW; ++xo) {
        const float* wx = &tx.weights[xo * tx.stride];
        const float* from = line.data() + tx.first[xo];
        float sum = 0.0f;
        for (std::size_t k = 0; k < tx.count[xo]; ++k) sum += wx[k] * from[k];
        // The weights are separable, so the product of the axis sums is the sum over the whole 2D
        // window and one division normalises both passes.
        const float weightSum = ty.sums[yo] * tx.sums[xo];
        dst[xo] = weightSum > 1e-8f ? sum / weightSum : sum;
      }
    }
  });
}

void nearestResize(const float* input, const InterpolationShape& s, float* output) {
  auto sources = [](std::size_t in, std::size_t out) {
    const float scale = static_cast<float>(in) / static_cast<float>(out);
    std::vector<std::size_t> at(out);
    for (std::size_t o = 0; o < out; ++o) {
      const float p = std::floor(static_cast<float>(o) * scale);
      // The clamp guards against float rounding in o * scale reaching past the last pixel. For in
      // = 2 and out = 4 the sources are 0, 0, 1, 1.
      at[o] = static_cast<std::size_t>(std::clamp(p, 0.0f, static_cast<float>(in - 1)));
    }
    return at;
  };
  const std::vector<std::size_t> ys = sources(s.inH, s.outH), xs = sources(s.inW, s.outW);
  parallelFor(s.planes * s.outH, std::max<std::size_t>(1, 16384 / s.outW), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t plane = r / s.outH, yo = r % s.outH;
      const float* row = input + (plane * s.inH + ys[yo]) * s.inW;
      float* dst = output + r * s.outW;
      for (std::size_t xo = 0; xo < s.outW; ++xo) dst[xo] = row[xs[xo]];
    }
  });
}

}  // namespace arrays::kernels
