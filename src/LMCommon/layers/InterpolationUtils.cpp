/*
 * Resizes the last two axes of four-dimensional arrays by bicubic or nearest-neighbour kernels. A
 * call first resolves its output size and packs it into dims and, for bicubic, params; it then
 * flattens the pixels to float32, runs the kernel held by the shared manager, and restores the
 * shape and element type. The kernels recheck the arrays they are handed, so the packed layout is
 * a contract between the argument builders and the run functions and has to change on both sides
 * together.
 */
#include <LMCommon/layers/InterpolationUtils.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/kernels/Interpolation.hpp>

#include <cmath>
#include <limits>

namespace LMCommon {

using arrays::Array;
using arrays::ArrayError;
using arrays::Dtype;

namespace {

// Sizes travel to the kernels as int32 values, so this is the largest side, batch or channel count
// that can be passed on.
constexpr std::int64_t maxInterpolationSide = std::numeric_limits<std::int32_t>::max();

std::string interpolationSideText(std::int64_t h, std::int64_t w) {
  return std::to_string(h) + " x " + std::to_string(w);
}

// The output size of a call on [B, C, H, W] and, for bicubic, the scales.
struct ResolvedInterpolationSize {
  std::int64_t outH = 0, outW = 0;
  float scaleH = 0, scaleW = 0;
};

// Validates the shape and settles the output size, with an explicit size winning when a factor is
// given too. With a size, the scales are the output over the input; with a factor, the factor
// itself is kept even though the side is truncated. For example, a side of 5 with factor 1.5 gives
// 7.5, so 7 pixels, while the scale stays 1.5 rather than 1.4.
ResolvedInterpolationSize resolveInterpolationSize(const char* op, const arrays::Shape& shape,
                                                   const std::optional<InterpolationSize>& size,
                                                   const std::optional<InterpolationScale>& scaleFactor) {
  if (shape.size() != 4)
    throw ArrayError(std::string(op) + ": the input must be four-dimensional [B, C, H, W], got shape " +
                     arrays::shapeToString(shape));
  const std::int64_t inH = shape[2], inW = shape[3];
  // Input sides of at least 1 also keep the scale divisions below from dividing by zero.
  if (inH < 1 || inW < 1 || inH > maxInterpolationSide || inW > maxInterpolationSide)
    throw ArrayError(std::string(op) + ": the input's sides " + interpolationSideText(inH, inW) + " cannot be resized");
  // Only the upper bound is tested, so an empty batch or zero channels passes.
  if (shape[0] > maxInterpolationSide || shape[1] > maxInterpolationSide)
    throw ArrayError(std::string(op) + ": too many planes in shape " + arrays::shapeToString(shape));
  ResolvedInterpolationSize r;
  if (size) {
    r.outH = size->first;
    r.outW = size->second;
    r.scaleH = static_cast<float>(r.outH) / static_cast<float>(inH);
    r.scaleW = static_cast<float>(r.outW) / static_cast<float>(inW);
  } else if (scaleFactor) {
    const auto [fh, fw] = *scaleFactor;
    if (!std::isfinite(fh) || !std::isfinite(fw))
      throw ArrayError(std::string(op) + ": the scale factors " + std::to_string(fh) + ", " + std::to_string(fw) +
                       " are not finite");
    // Single precision, truncated toward zero; limited first so that the
    // conversion to an integer is defined.
    auto side = [](float factor, std::int64_t in) {
      const float v = factor * static_cast<float>(in);
      // The product of two finite floats can still overflow to infinity, which fails this test.
      // The -1 is then refused by the output size check below.
      if (!(std::fabs(v) < 4.0e9f)) return std::int64_t{-1};
      return static_cast<std::int64_t>(v);
    };
    r.outH = side(fh, inH);
    r.outW = side(fw, inW);
    r.scaleH = fh;
    r.scaleW = fw;
  } else {
    throw ArrayError("Either size or scaleFactor must be specified");
  }
  // Catches explicit sizes and computed ones alike, including a factor so small that the side
  // truncates to 0.
  if (r.outH < 1 || r.outW < 1 || r.outH > maxInterpolationSide || r.outW > maxInterpolationSide)
    throw ArrayError(std::string(op) + ": the output size " + interpolationSideText(r.outH, r.outW) +
                     " is not a positive size");
  return r;
}

// The narrowing casts keep their values because resolveInterpolationSize has already bounded each
// of these numbers by the int32 maximum.
std::array<std::int32_t, 6> interpolationDimsOf(const arrays::Shape& shape, const ResolvedInterpolationSize& r) {
  return {static_cast<std::int32_t>(shape[0]), static_cast<std::int32_t>(shape[1]), static_cast<std::int32_t>(shape[2]),
          static_cast<std::int32_t>(shape[3]), static_cast<std::int32_t>(r.outH),   static_cast<std::int32_t>(r.outW)};
}

// The shape a kernel's "dims" input describes, checked against its flat input.
arrays::kernels::InterpolationShape interpolationKernelShape(const char* name, const std::vector<Array>& inputs,
                                                             std::size_t count) {
  // The count is checked first because the next lines index inputs 0 and 1 directly.
  if (inputs.size() != count) throw ArrayError(std::string(name) + ": expects " + std::to_string(count) + " inputs");
  const Array& input = inputs[0];
  const Array& dims = inputs[1];
  if (dims.dtype() != Dtype::Int32 || dims.size() != 6)
    throw ArrayError(std::string(name) + ": \"dims\" must be six int32 values");
  const auto d = dims.toVector<std::int64_t>();
  // Batch and channels, the first two values, may be 0; the four sides must be at least 1.
  for (std::size_t i = 0; i < 6; ++i)
    if (d[i] < (i < 2 ? 0 : 1)) throw ArrayError(std::string(name) + ": \"dims\" holds a side that is not positive");
  if (input.dtype() != Dtype::Float32 || input.ndim() != 1 || input.size() != d[0] * d[1] * d[2] * d[3])
    throw ArrayError(std::string(name) + ": \"input\" must be the flat float32 pixels that \"dims\" describe");
  arrays::kernels::InterpolationShape s;
  // Batch and channels merge into one count of planes, so a [2, 3, H, W] input is handed over as 6
  // planes.
  s.planes = static_cast<std::size_t>(d[0] * d[1]);
  s.inH = static_cast<std::size_t>(d[2]);
  s.inW = static_cast<std::size_t>(d[3]);
  s.outH = static_cast<std::size_t>(d[4]);
  s.outW = static_cast<std::size_t>(d[5]);
  return s;
}

Array flatInterpolationOutput(const arrays::kernels::InterpolationShape& s) {
  return Array::empty({static_cast<std::int64_t>(s.planes * s.outH * s.outW)}, Dtype::Float32);
}

// Unpacks params by position, in the order bicubicInterpolationArguments writes them. The first
// two values, the plain scales, are not read here; the kernel gets the filter scales instead.
// Flags arrive as floats, hence the comparison with 0.5.
Array runBicubicInterpolation(const std::vector<Array>& inputs) {
  const auto s = interpolationKernelShape("bicubic_interpolation_antialias", inputs, 3);
  const Array& params = inputs[2];
  if (params.dtype() != Dtype::Float32 || params.size() != 7)
    throw ArrayError("bicubic_interpolation_antialias: \"params\" must be seven float32 values");
  const auto p = params.toVector<float>();
  arrays::kernels::BicubicSampling sampling;
  sampling.alignCorners = p[2] > 0.5f;
  sampling.antialias = p[3] > 0.5f;
  sampling.filterScaleH = p[4];
  sampling.filterScaleW = p[5];
  sampling.support = p[6];
  Array out = flatInterpolationOutput(s);
  // The kernel reads through a bare pointer with no strides, so the values have to lie next to
  // each other in memory.
  const Array input = arrays::contiguous(inputs[0]);
  arrays::kernels::bicubicResize(input.data<float>(), s, sampling, out.mutableData<float>());
  return out;
}

Array runNearestInterpolation(const std::vector<Array>& inputs) {
  const auto s = interpolationKernelShape("nearest_interpolation", inputs, 2);
  Array out = flatInterpolationOutput(s);
  const Array input = arrays::contiguous(inputs[0]);
  arrays::kernels::nearestResize(input.data<float>(), s, out.mutableData<float>());
  return out;
}

// Flattens x to float32, runs the kernel and gives the result x's type back.
Array launchInterpolation(const InterpolationKernel& kernel, const Array& x, const InterpolationArguments& args,
                          bool withParams) {
  // The run functions accept float32 only, so other types are converted here and converted back at
  // the end.
  const bool convert = x.dtype() != Dtype::Float32;
  const Array flat = arrays::flatten(convert ? arrays::astype(x, Dtype::Float32) : x);
  // The order has to match the kernel's inputNames, and the vector's int32 elements give the dtype
  // that interpolationKernelShape requires.
  std::vector<Array> inputs{flat, Array(std::vector<std::int32_t>(args.dims.begin(), args.dims.end()))};
  if (withParams) inputs.emplace_back(std::vector<float>(args.params.begin(), args.params.end()));
  // Takes batch and channels from the input and the sides from the output entries, skipping the
  // input sides at 2 and 3.
  Array y = kernel.run(inputs).reshape({args.dims[0], args.dims[1], args.dims[4], args.dims[5]});
  return convert ? arrays::astype(y, x.dtype()) : y;
}

}  // namespace

InterpolationArguments bicubicInterpolationArguments(const arrays::Shape& inputShape,
                                                     std::optional<InterpolationSize> size,
                                                     std::optional<InterpolationScale> scaleFactor, bool alignCorners,
                                                     bool antialias) {
  const ResolvedInterpolationSize r = resolveInterpolationSize("bicubicInterpolate", inputShape, size, scaleFactor);
  InterpolationArguments args;
  args.dims = interpolationDimsOf(inputShape, r);
  // One shrinking axis is enough to turn antialiasing on for the call, but each axis keeps its own
  // filter scale. With antialias requested and scales of 0.5 and 2, the flag is 1 and the filter
  // scales are 2 and 1, so only the shrinking axis gets a scale above 1.
  const bool shrinking = std::min(r.scaleH, r.scaleW) < 1.0f;
  args.params = {r.scaleH,
                 r.scaleW,
                 alignCorners ? 1.0f : 0.0f,
                 antialias && shrinking ? 1.0f : 0.0f,
                 antialias && r.scaleH < 1.0f ? 1.0f / r.scaleH : 1.0f,
                 antialias && r.scaleW < 1.0f ? 1.0f / r.scaleW : 1.0f,
                 2.0f};
  return args;
}

// Only the resolved output size is used; the scales are dropped, so the nearest kernel works from
// the input and output sides alone.
InterpolationArguments nearestInterpolationArguments(const arrays::Shape& inputShape,
                                                     std::optional<InterpolationSize> size,
                                                     std::optional<InterpolationScale> scaleFactor) {
  InterpolationArguments args;
  args.dims =
      interpolationDimsOf(inputShape, resolveInterpolationSize("nearestInterpolate", inputShape, size, scaleFactor));
  return args;
}

Array bicubicInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor, bool alignCorners, bool antialias) {
  const InterpolationArguments args =
      bicubicInterpolationArguments(x.shape(), size, scaleFactor, alignCorners, antialias);
  return launchInterpolation(InterpolationKernelManager::shared().bicubicKernel(), x, args, true);
}

// The same factor is applied to both axes, and each side is truncated on its own.
Array bicubicInterpolate(const Array& x, float scaleFactor, bool alignCorners, bool antialias) {
  return bicubicInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor}, alignCorners, antialias);
}

Array nearestInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor) {
  const InterpolationArguments args = nearestInterpolationArguments(x.shape(), size, scaleFactor);
  return launchInterpolation(InterpolationKernelManager::shared().nearestKernel(), x, args, false);
}

Array nearestInterpolate(const Array& x, float scaleFactor) {
  return nearestInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor});
}

// Clamps both sides to 1024, rounds them down to powers of two, then halves the larger side, or x
// on a tie, until the product is at most 1024. For 300 by 10 that gives 256 by 8, and one halving
// of x ends at 128 by 8.
InterpolationThreadGroup interpolationThreadGroup(int outW, int outH) {
  int tx = std::min(outW, 1024), ty = std::min(outH, 1024);
  if (tx <= 0 || ty <= 0) return {32, 32, 1};
  auto floorPowerOfTwo = [](int v) {
    int p = 1;
    while (p * 2 <= v) p *= 2;
    return p;
  };
  tx = floorPowerOfTwo(tx);
  ty = floorPowerOfTwo(ty);
  while (tx * ty > 1024) {
    if (tx < ty)
      ty /= 2;
    else
      tx /= 2;
  }
  return {std::max(tx, 8), std::max(ty, 8), 1};
}

// The input names are listed in the order in which the run functions index their inputs, and
// callers have to pass arrays in that order.
InterpolationKernelManager::InterpolationKernelManager()
    : bicubicKernel_{"bicubic_interpolation_antialias", {"input", "dims", "params"}, "output", runBicubicInterpolation},
      nearestKernel_{"nearest_interpolation", {"input", "dims"}, "output", runNearestInterpolation} {}

const InterpolationKernelManager& InterpolationKernelManager::shared() {
  static const InterpolationKernelManager manager;
  return manager;
}

}  // namespace LMCommon
