// Resizing the two spatial axes of [B, C, H, W] arrays, as vision processors
// do: bicubic (optional corner alignment, optional antialiasing when
// shrinking) and nearest neighbour. Both compute in float32 and return the
// input's element type. Bad calls (no size and no factor, an input that is
// not four-dimensional, a side that would not be positive) throw
// arrays::ArrayError before anything is allocated.
#pragma once

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

// (out_h, out_w) and (factor_h, factor_w).
using InterpolationSize = std::pair<std::int64_t, std::int64_t>;
using InterpolationScale = std::pair<float, float>;

arrays::Array bicubicInterpolate(const arrays::Array& x, std::optional<InterpolationSize> size,
                                 std::optional<InterpolationScale> scaleFactor, bool alignCorners = false,
                                 bool antialias = false);
// One factor for both axes.
arrays::Array bicubicInterpolate(const arrays::Array& x, float scaleFactor, bool alignCorners = false,
                                 bool antialias = false);

arrays::Array nearestInterpolate(const arrays::Array& x, std::optional<InterpolationSize> size,
                                 std::optional<InterpolationScale> scaleFactor);
arrays::Array nearestInterpolate(const arrays::Array& x, float scaleFactor);

// What the kernels are handed: "dims" [B, C, in_h, in_w, out_h, out_w] and,
// for bicubic, "params" [scale_h, scale_w, align_corners, use_antialias,
// filter_scale_h, filter_scale_w, support] (flags 1 or 0).
struct InterpolationArguments {
  std::array<std::int32_t, 6> dims{};
  std::array<float, 7> params{};
};

// The arguments of a call (params left zero for nearest); throws as the
// resize functions do.
InterpolationArguments bicubicInterpolationArguments(const arrays::Shape& inputShape,
                                                     std::optional<InterpolationSize> size,
                                                     std::optional<InterpolationScale> scaleFactor, bool alignCorners,
                                                     bool antialias);
InterpolationArguments nearestInterpolationArguments(const arrays::Shape& inputShape,
                                                     std::optional<InterpolationSize> size,
                                                     std::optional<InterpolationScale> scaleFactor);

// The work-group shape a GPU launch over (out_w, out_h) would use: powers
// of two of at most 1024 threads, each side at least 8; (32, 32, 1) when a
// side is not positive. Kept for callers that size work by it.
struct InterpolationThreadGroup {
  int x = 0, y = 0, z = 0;
  bool operator==(const InterpolationThreadGroup&) const = default;
};
InterpolationThreadGroup interpolationThreadGroup(int outW, int outH);

// One resize kernel: its name, the names of its inputs in order, its output
// and the function that runs it on those inputs (a flat float32 "input",
// int32 "dims", float32 "params") and returns the flat float32 output.
struct InterpolationKernel {
  std::string name;
  std::vector<std::string> inputNames;
  std::string outputName;
  arrays::Array (*run)(const std::vector<arrays::Array>& inputs) = nullptr;
};

// The two kernels, made once per process on first use (safe when several
// threads ask at once) and read-only after that.
class InterpolationKernelManager {
 public:
  static const InterpolationKernelManager& shared();
  const InterpolationKernel& bicubicKernel() const { return bicubicKernel_; }  // "bicubic_interpolation_antialias"
  const InterpolationKernel& nearestKernel() const { return nearestKernel_; }  // "nearest_interpolation"

 private:
  InterpolationKernelManager();
  InterpolationKernel bicubicKernel_;
  InterpolationKernel nearestKernel_;
};

}  // namespace LMCommon
