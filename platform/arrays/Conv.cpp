/*
 * Runs channels-last convolution and average pooling in float32 on contiguous copies of the
 * inputs, then casts the result back when the input was of another floating type. conv2d checks
 * the shapes and picks one of three routes: patches times weight through sgemm for a single group,
 * a depthwise kernel for one input channel per group and few taps, and plain nested loops for
 * other groupings. The 1-D functions insert a height axis of length 1 and reuse the 2-D ones.
 * While autodiff is recording, the 2-D functions hand themselves to withoutRule before doing any
 * work.
 */
#include <arrays/Conv.hpp>

#include <arrays/autodiff/Rules.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/kernels/Depthwise.hpp>
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace arrays {

namespace {

// The loops below index raw pointers by row-major arithmetic, so a strided view has to be made
// contiguous even when it is already float32.
Array asFloat32(const Array& a) { return contiguous(a.dtype() == Dtype::Float32 ? a : astype(a, Dtype::Float32)); }

// Counts the window positions along one axis. With in = 10, k = 3, stride = 2, pad = 1 and dil = 2
// the span is 5, n is 10 + 2 - 5 = 7, and the result is 7 / 2 + 1 = 4. The test for a negative n
// matters because integer division truncates toward zero: n = -1 with stride 2 would otherwise
// give one position for a window that does not fit.
std::int64_t outLength(std::int64_t in, int k, int stride, int pad, int dil) {
  std::int64_t span = static_cast<std::int64_t>(dil) * (k - 1) + 1;
  std::int64_t n = in + 2 * pad - span;
  return n < 0 ? 0 : n / stride + 1;
}

// Filled by position in conv2d, so the order of the fields must match that call. Each pair holds
// the height value first, then the width value.
struct ConvGeometry {
  std::int64_t N, H, W, C, O, KH, KW, OH, OW;
  std::pair<int, int> stride, padding, dilation;
};

// Runs body(b, e) over [0, n), spread over the pool when `work` is large.
void forRanges(std::size_t n, std::int64_t work, const std::function<void(std::size_t, std::size_t)>& body) {
  // The threshold is compared with the estimated scalar work, not with n, so a few expensive items
  // are still spread out.
  if (work >= detail::kParallelThreshold)
    kernels::parallelFor(n, 1, body);
  else
    body(0, n);
}

// Without groups: the output is the patch matrix (one row of KH·KW·C values
// per output position, ordered as the weight's rows are, zero outside the
// input) times the weight [O, KH·KW·C] transposed, through sgemm. The patch
// matrix is built and multiplied in blocks of positions, about 16 MB each;
// a 1 x 1 convolution with unit stride multiplies the input itself.
void convolveByPatches(const ConvGeometry& g, const float* x, const float* w, float* out) {
  // K is the length of a patch row and of a weight row alike, which is what lets the two be
  // multiplied.
  const std::int64_t K = g.KH * g.KW * g.C, positions = g.N * g.OH * g.OW;
  // Each patch is then just the C channels of one pixel, already laid out in x. Dilation needs no
  // test, as it only multiplies tap index 0.
  if (g.KH == 1 && g.KW == 1 && g.stride == std::pair{1, 1} && g.padding == std::pair{0, 0}) {
    kernels::blasSgemm(true, static_cast<std::size_t>(positions), static_cast<std::size_t>(g.O),
                       static_cast<std::size_t>(K), x, static_cast<std::size_t>(K), w, static_cast<std::size_t>(K),
                       0.0f, out, static_cast<std::size_t>(g.O));
    return;
  }
  // 2^22 floats take 16 MB. A 3 x 3 kernel over 64 channels has K = 576 and gets blocks of 7281
  // positions; once K exceeds 16384 the floor of 256 positions wins and the buffer grows past 16
  // MB.
  const std::int64_t block = std::min(positions, std::max<std::int64_t>(256, (std::int64_t{1} << 22) / K));
  // Left unset: every value is written before the product reads it.
  const std::unique_ptr<float[]> patches(new float[static_cast<std::size_t>(block * K)]);
  const auto rowBytes = static_cast<std::size_t>(g.C) * sizeof(float);
  for (std::int64_t start = 0; start < positions; start += block) {
    const std::int64_t rows = std::min(block, positions - start);
    forRanges(static_cast<std::size_t>(rows), rows * K, [&](std::size_t b, std::size_t e) {
      for (auto r = static_cast<std::int64_t>(b); r < static_cast<std::int64_t>(e); ++r) {
        // Undoes pos = (n * OH + oh) * OW + ow. With OW = 4 and OH = 3, position 17 gives ow = 1,
        // oh = 1 and n = 1.
        const std::int64_t pos = start + r, ow = pos % g.OW, oh = (pos / g.OW) % g.OH, n = pos / (g.OW * g.OH);
        float* row = patches.get() + r * K;
        for (std::int64_t kh = 0; kh < g.KH; ++kh) {
          const std::int64_t ih = oh * g.stride.first - g.padding.first + kh * g.dilation.first;
          for (std::int64_t kw = 0; kw < g.KW; ++kw) {
            const std::int64_t iw = ow * g.stride.second - g.padding.second + kw * g.dilation.second;
            float* to = row + (kh * g.KW + kw) * g.C;
            // Padding cells need explicit zeros, because the buffer starts uninitialised and later
            // holds the previous block's patches.
            if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W)
              std::memset(to, 0, rowBytes);
            else
              std::memcpy(to, x + ((n * g.H + ih) * g.W + iw) * g.C, rowBytes);
          }
        }
      }
    });
    // The product is [rows, O] in row-major order, which is already the channels-last output, so
    // each block lands at its final place. The last block may have fewer rows.
    kernels::blasSgemm(true, static_cast<std::size_t>(rows), static_cast<std::size_t>(g.O), static_cast<std::size_t>(K),
                       patches.get(), static_cast<std::size_t>(K), w, static_cast<std::size_t>(K), 0.0f,
                       out + start * g.O, static_cast<std::size_t>(g.O));
  }
}

}  // namespace

Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups) {
  // The lambda enters conv2d again, so it reaches the arithmetic below only if recording() is
  // false by then.
  if (autodiff::recording())
    return autodiff::rules::withoutRule("conv2d", {&input, &weight},
                                        [&] { return conv2d(input, weight, stride, padding, dilation, groups); });
  if (input.ndim() != 4 || weight.ndim() != 4)
    throw ArrayError("conv2d needs [N, H, W, C] input and [O, KH, KW, C/g] weight");
  const std::int64_t N = input.dim(0), H = input.dim(1), W = input.dim(2), C = input.dim(3);
  const std::int64_t O = weight.dim(0), KH = weight.dim(1), KW = weight.dim(2), CG = weight.dim(3);
  // groups < 1 is tested first so that the remainders never divide by zero. With C = 8 and groups
  // = 4, the weight's last axis must be 2.
  if (groups < 1 || C % groups != 0 || O % groups != 0 || CG != C / groups)
    throw ArrayError("conv2d: " + std::to_string(C) + " input channels, weight " + shapeToString(weight.shape()) +
                     " and " + std::to_string(groups) + " groups do not fit");
  // Must come before outLength, which divides by the stride.
  if (stride.first < 1 || stride.second < 1 || dilation.first < 1 || dilation.second < 1 || padding.first < 0 ||
      padding.second < 0)
    throw ArrayError("conv2d: strides and dilations must be positive, padding not negative");
  const std::int64_t OH = outLength(H, static_cast<int>(KH), stride.first, padding.first, dilation.first);
  const std::int64_t OW = outLength(W, static_cast<int>(KW), stride.second, padding.second, dilation.second);
  const std::int64_t OG = O / groups;
  // Named locals, since the raw pointers taken from them are used until the result is complete.
  Array x = asFloat32(input), w = asFloat32(weight);
  Array out = Array::empty({N, OH, OW, O}, Dtype::Float32);
  // The input alone decides the result type: integer input gives Float32, and the weight's dtype
  // has no influence.
  const Dtype resultType = isFloating(input.dtype()) ? input.dtype() : Dtype::Float32;
  auto result = [&] { return resultType == Dtype::Float32 ? out : astype(out, resultType); };
  if (N * OH * OW * O == 0) return result();
  // A sum over no channels is zero, but the output still has elements to write. Going on would
  // also make K zero, and convolveByPatches divides by it.
  if (C == 0) {
    std::fill(out.mutableData<float>(), out.mutableData<float>() + N * OH * OW * O, 0.0f);
    return result();
  }
  if (groups == 1) {
    convolveByPatches({N, H, W, C, O, KH, KW, OH, OW, stride, padding, dilation}, x.data<float>(), w.data<float>(),
                      out.mutableData<float>());
    return result();
  }
  // Here groups equals C and O = C * OG. For C = 32, O = 64 and a 3 x 3 kernel, the weight goes
  // from [64, 3, 3, 1] to [32, 2, 9] and then to [2, 9, 32]. Kernels with more taps fall through
  // to the general loop.
  if (CG == 1 && KH * KW <= kernels::depthwiseMostTaps) {
    // One input channel per group: the taps turned to [OG, KH·KW, C] for a
    // kernel that runs over contiguous channels.
    const Array taps = contiguous(transpose(reshape(w, {C, OG, KH * KW}), {1, 2, 0}));
    const kernels::DepthwiseShape shape{H,
                                        W,
                                        C,
                                        O,
                                        KH,
                                        KW,
                                        OH,
                                        OW,
                                        stride.first,
                                        stride.second,
                                        padding.first,
                                        padding.second,
                                        dilation.first,
                                        dilation.second};
    const float *px = x.data<float>(), *pt = taps.data<float>();
    float* po = out.mutableData<float>();
    // The unit of splitting is one output row of one image, N * OH in total. The work estimate has
    // no input-channel factor, as each output channel reads a single one.
    forRanges(static_cast<std::size_t>(N * OH), N * OH * OW * O * KH * KW,
              [&](std::size_t b, std::size_t e) { kernels::depthwiseLines(shape, px, pt, po, b, e); });
    return result();
  }
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  float* po = out.mutableData<float>();
  // General grouped convolution, one dot product per output channel. Each position writes only its
  // own O values, so ranges can run on separate threads without locking.
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t pos = b; pos < e; ++pos) {
      std::int64_t ow = static_cast<std::int64_t>(pos) % OW, oh = (static_cast<std::int64_t>(pos) / OW) % OH,
                   n = static_cast<std::int64_t>(pos) / (OW * OH);
      float* o = po + pos * O;
      for (std::int64_t oc = 0; oc < O; ++oc) {
        // Output channels are split evenly over the groups. With O = 8, C = 12 and groups = 4, OG
        // is 2 and CG is 3, so oc = 5 belongs to group 2 and reads input channels 6 to 8.
        std::int64_t g = oc / OG;
        float acc = 0;
        for (std::int64_t kh = 0; kh < KH; ++kh) {
          std::int64_t ih = oh * stride.first - padding.first + kh * dilation.first;
          // Skipping a tap outside the input equals multiplying it by zero padding.
          if (ih < 0 || ih >= H) continue;
          for (std::int64_t kw = 0; kw < KW; ++kw) {
            std::int64_t iw = ow * stride.second - padding.second + kw * dilation.second;
            if (iw < 0 || iw >= W) continue;
            const float* xi = px + ((n * H + ih) * W + iw) * C + g * CG;
            const float* wi = pw + ((oc * KH + kh) * KW + kw) * CG;
            for (std::int64_t c = 0; c < CG; ++c) acc += xi[c] * wi[c];
          }
        }
        o[oc] = acc;
      }
    }
  };
  const auto positions = static_cast<std::size_t>(N * OH * OW);
  forRanges(positions, static_cast<std::int64_t>(positions) * O * KH * KW * CG, body);
  return result();
}

Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
  if (input.ndim() != 3 || weight.ndim() != 3) throw ArrayError("conv1d needs [N, L, C] input and [O, K, C/g] weight");
  // Height 1 with a kernel of 1, stride 1 and no padding gives an output height of exactly 1,
  // which squeeze then removes.
  Array out = conv2d(expandDims(input, 1), expandDims(weight, 1), {1, stride}, {0, padding}, {1, dilation}, groups);
  return squeeze(out, 1);
}

Array avgPool2d(const Array& input, std::pair<int, int> kernel, std::pair<int, int> stride,
                std::pair<int, int> padding) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("avgPool2d", {&input},
                                        [&] { return avgPool2d(input, kernel, stride, padding); });
  if (input.ndim() != 4) throw ArrayError("avgPool2d needs [N, H, W, C] input");
  if (kernel.first < 1 || kernel.second < 1 || stride.first < 1 || stride.second < 1 || padding.first < 0 ||
      padding.second < 0)
    throw ArrayError("avgPool2d: kernel and stride must be positive, padding not negative");
  const std::int64_t N = input.dim(0), H = input.dim(1), W = input.dim(2), C = input.dim(3);
  const std::int64_t OH = outLength(H, kernel.first, stride.first, padding.first, 1);
  const std::int64_t OW = outLength(W, kernel.second, stride.second, padding.second, 1);
  Array x = asFloat32(input);
  // Zeroed rather than left empty, because the window sums accumulate directly in the output.
  Array out = zeros({N, OH, OW, C});
  const float* px = x.data<float>();
  float* po = out.mutableData<float>();
  // The divisor is the full window, whatever part lies inside the input. A 2 x 2 window with
  // padding 1 covers one real pixel at the top-left corner, so a value of 8 there yields 2.
  const float inv = 1.0f / static_cast<float>(kernel.first * kernel.second);
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t oh = 0; oh < OH; ++oh)
      for (std::int64_t ow = 0; ow < OW; ++ow) {
        float* o = po + ((n * OH + oh) * OW + ow) * C;
        for (int kh = 0; kh < kernel.first; ++kh) {
          std::int64_t ih = oh * stride.first - padding.first + kh;
          if (ih < 0 || ih >= H) continue;
          for (int kw = 0; kw < kernel.second; ++kw) {
            std::int64_t iw = ow * stride.second - padding.second + kw;
            if (iw < 0 || iw >= W) continue;
            const float* xi = px + ((n * H + ih) * W + iw) * C;
            for (std::int64_t c = 0; c < C; ++c) o[c] += xi[c];
          }
        }
        for (std::int64_t c = 0; c < C; ++c) o[c] *= inv;
      }
  Dtype t = isFloating(input.dtype()) ? input.dtype() : Dtype::Float32;
  return t == Dtype::Float32 ? out : astype(out, t);
}

Array avgPool1d(const Array& input, int kernel, int stride, int padding) {
  if (input.ndim() != 3) throw ArrayError("avgPool1d needs [N, L, C] input");
  return squeeze(avgPool2d(expandDims(input, 1), {1, kernel}, {1, stride}, {0, padding}), 1);
}

}  // namespace arrays
