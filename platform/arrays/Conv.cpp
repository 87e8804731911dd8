#include <arrays/Conv.hpp>

#include <arrays/autodiff/Rules.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Detail.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

namespace arrays {

namespace {

Array asFloat32(const Array& a) { return contiguous(a.dtype() == Dtype::Float32 ? a : astype(a, Dtype::Float32)); }

std::int64_t outLength(std::int64_t in, int k, int stride, int pad, int dil) {
  std::int64_t span = static_cast<std::int64_t>(dil) * (k - 1) + 1;
  std::int64_t n = in + 2 * pad - span;
  return n < 0 ? 0 : n / stride + 1;
}

}  // namespace

Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("conv2d", {&input, &weight},
                                        [&] { return conv2d(input, weight, stride, padding, dilation, groups); });
  if (input.ndim() != 4 || weight.ndim() != 4)
    throw ArrayError("conv2d needs [N, H, W, C] input and [O, KH, KW, C/g] weight");
  const std::int64_t N = input.dim(0), H = input.dim(1), W = input.dim(2), C = input.dim(3);
  const std::int64_t O = weight.dim(0), KH = weight.dim(1), KW = weight.dim(2), CG = weight.dim(3);
  if (groups < 1 || C % groups != 0 || O % groups != 0 || CG != C / groups)
    throw ArrayError("conv2d: " + std::to_string(C) + " input channels, weight " + shapeToString(weight.shape()) +
                     " and " + std::to_string(groups) + " groups do not fit");
  if (stride.first < 1 || stride.second < 1 || dilation.first < 1 || dilation.second < 1 || padding.first < 0 ||
      padding.second < 0)
    throw ArrayError("conv2d: strides and dilations must be positive, padding not negative");
  const std::int64_t OH = outLength(H, static_cast<int>(KH), stride.first, padding.first, dilation.first);
  const std::int64_t OW = outLength(W, static_cast<int>(KW), stride.second, padding.second, dilation.second);
  const std::int64_t OG = O / groups;
  Array x = asFloat32(input), w = asFloat32(weight);
  Array out = Array::empty({N, OH, OW, O}, Dtype::Float32);
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  float* po = out.mutableData<float>();
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t pos = b; pos < e; ++pos) {
      std::int64_t ow = static_cast<std::int64_t>(pos) % OW, oh = (static_cast<std::int64_t>(pos) / OW) % OH,
                   n = static_cast<std::int64_t>(pos) / (OW * OH);
      float* o = po + pos * O;
      for (std::int64_t oc = 0; oc < O; ++oc) {
        std::int64_t g = oc / OG;
        float acc = 0;
        for (std::int64_t kh = 0; kh < KH; ++kh) {
          std::int64_t ih = oh * stride.first - padding.first + kh * dilation.first;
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
  std::size_t positions = static_cast<std::size_t>(N * OH * OW);
  if (static_cast<std::int64_t>(positions) * O * KH * KW * CG >= detail::kParallelThreshold)
    kernels::parallelFor(positions, 1, body);
  else
    body(0, positions);
  Dtype t = isFloating(input.dtype()) ? input.dtype() : Dtype::Float32;
  return t == Dtype::Float32 ? out : astype(out, t);
}

Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
  if (input.ndim() != 3 || weight.ndim() != 3) throw ArrayError("conv1d needs [N, L, C] input and [O, K, C/g] weight");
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
  Array out = zeros({N, OH, OW, C});
  const float* px = x.data<float>();
  float* po = out.mutableData<float>();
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
