// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target, so it has to keep naming this
// very file.
#define HWY_TARGET_INCLUDE "arrays/kernels/Depthwise.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <arrays/kernels/Depthwise.hpp>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// For each output position, first lists the taps that land inside the input, then reuses that list
// for every channel and every j. A line writes only its own OW · O values of out, so disjoint line
// ranges don't overlap. O must be a multiple of C.
void DepthwiseLines(const DepthwiseShape& s, const float* x, const float* taps, float* out, std::size_t lineBegin,
                    std::size_t lineEnd) {
  const hn::ScalableTag<float> df;
  const auto NF = static_cast<std::int64_t>(hn::Lanes(df));
  // With C = 8, O = 16 and a 3 × 3 kernel, multiplier is 2 and plane is 72 floats.
  const std::int64_t multiplier = s.O / s.C, plane = s.KH * s.KW * s.C;
  // The taps inside the input of one output position, as offsets into x and
  // into one plane of taps.
  std::int64_t inputAt[depthwiseMostTaps], tapAt[depthwiseMostTaps];
  // HWY_LANES is a compile-time upper bound on Lanes(df), so four vectors fit whatever the target.
  float band[4 * HWY_LANES(float)];
  for (auto line = static_cast<std::int64_t>(lineBegin); line < static_cast<std::int64_t>(lineEnd); ++line) {
    const std::int64_t n = line / s.OH, oh = line % s.OH;
    for (std::int64_t ow = 0; ow < s.OW; ++ow) {
      std::int64_t count = 0;
      for (std::int64_t kh = 0; kh < s.KH; ++kh) {
        const std::int64_t ih = oh * s.strideH - s.padH + kh * s.dilationH;
        // Padding counts as zero, so its taps are simply dropped: with strideH 2 and padH 1, oh =
        // 0 puts kh = 0 at ih = -1.
        if (ih < 0 || ih >= s.H) continue;
        for (std::int64_t kw = 0; kw < s.KW; ++kw) {
          const std::int64_t iw = ow * s.strideW - s.padW + kw * s.dilationW;
          if (iw < 0 || iw >= s.W) continue;
          inputAt[count] = ((n * s.H + ih) * s.W + iw) * s.C;
          tapAt[count++] = (kh * s.KW + kw) * s.C;
        }
      }
      float* o = out + (line * s.OW + ow) * s.O;
      for (std::int64_t j = 0; j < multiplier; ++j) {
        const float* t = taps + j * plane;
        auto store = [&](std::int64_t c, std::int64_t lanes) {
          // With one output per channel the vectors already went straight to o. Otherwise the
          // outputs of a channel lie side by side, so lanes are spread out: for multiplier 2, j =
          // 1 and c = 8, they go to o[17], o[19] and so on.
          if (multiplier == 1) return;
          for (std::int64_t i = 0; i < lanes; ++i) o[(c + i) * multiplier + j] = band[i];
        };
        std::int64_t c = 0;
        // Four vectors of channels at a time, for independent sums.
        for (; c + 4 * NF <= s.C; c += 4 * NF) {
          auto a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
          for (std::int64_t k = 0; k < count; ++k) {
            const float* xi = x + inputAt[k] + c;
            const float* ti = t + tapAt[k] + c;
            a0 = hn::MulAdd(hn::LoadU(df, xi), hn::LoadU(df, ti), a0);
            a1 = hn::MulAdd(hn::LoadU(df, xi + NF), hn::LoadU(df, ti + NF), a1);
            a2 = hn::MulAdd(hn::LoadU(df, xi + 2 * NF), hn::LoadU(df, ti + 2 * NF), a2);
            a3 = hn::MulAdd(hn::LoadU(df, xi + 3 * NF), hn::LoadU(df, ti + 3 * NF), a3);
          }
          float* to = multiplier == 1 ? o + c : band;
          hn::StoreU(a0, df, to);
          hn::StoreU(a1, df, to + NF);
          hn::StoreU(a2, df, to + 2 * NF);
          hn::StoreU(a3, df, to + 3 * NF);
          store(c, 4 * NF);
        }
        // With 8 lanes and C = 45, the loop above takes 32 channels, this one 8 and the scalar
        // loop the last 5, so no load or store runs past a pixel's channels.
        for (; c + NF <= s.C; c += NF) {
          auto a = hn::Zero(df);
          for (std::int64_t k = 0; k < count; ++k)
            a = hn::MulAdd(hn::LoadU(df, x + inputAt[k] + c), hn::LoadU(df, t + tapAt[k] + c), a);
          hn::StoreU(a, df, multiplier == 1 ? o + c : band);
          store(c, NF);
        }
        for (; c < s.C; ++c) {
          // Stays 0 when no tap is inside the input, as the vector sums do.
          float a = 0;
          for (std::int64_t k = 0; k < count; ++k) a += x[inputAt[k] + c] * t[tapAt[k] + c];
          o[c * multiplier + j] = a;
        }
      }
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace arrays::kernels {

// Builds the table of per-target versions that the dispatch below picks from.
HWY_EXPORT(DepthwiseLines);

void depthwiseLines(const DepthwiseShape& shape, const float* x, const float* taps, float* out, std::size_t lineBegin,
                    std::size_t lineEnd) {
  HWY_DYNAMIC_DISPATCH(DepthwiseLines)(shape, x, taps, out, lineBegin, lineEnd);
}

}  // namespace arrays::kernels
#endif  // HWY_ONCE
