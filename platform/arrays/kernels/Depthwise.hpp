// The depthwise 2-D convolution over channels-last maps: one input channel
// per group, `O / C` output channels for each, vectorised over the channels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

inline constexpr std::int64_t depthwiseMostTaps = 64;

struct DepthwiseShape {
  std::int64_t H, W, C, O, KH, KW, OH, OW;
  std::int64_t strideH, strideW, padH, padW, dilationH, dilationW;
};

// Output lines [lineBegin, lineEnd) (line = n · OH + oh) of `out` [N, OH,
// OW, O] from `x` [N, H, W, C] and `taps` [O / C, KH · KW, C]: output channel
// c · (O / C) + j sums taps[j][kh · KW + kw][c] · x[n, ih, iw, c] over the
// taps inside the input, in row, then column order. At most 64 taps.
void depthwiseLines(const DepthwiseShape& shape, const float* x, const float* taps, float* out, std::size_t lineBegin,
                    std::size_t lineEnd);

}  // namespace arrays::kernels
