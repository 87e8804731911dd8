#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace arrays;

namespace {

std::vector<float> randn(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Direct double-precision convolution over [N, H, W, C] with groups.
std::vector<double> naiveConv2d(const std::vector<float>& x, const std::vector<float>& w, int N, int H, int W, int C,
                                int O, int KH, int KW, int groups, int sh, int sw, int ph, int pw, int dh, int dw,
                                int& OH, int& OW) {
  OH = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1;
  OW = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
  int CG = C / groups, OG = O / groups;
  std::vector<double> out(static_cast<std::size_t>(N) * OH * OW * O, 0.0);
  for (int n = 0; n < N; ++n)
    for (int oh = 0; oh < OH; ++oh)
      for (int ow = 0; ow < OW; ++ow)
        for (int o = 0; o < O; ++o) {
          double acc = 0;
          int g = o / OG;
          for (int kh = 0; kh < KH; ++kh)
            for (int kw = 0; kw < KW; ++kw) {
              int ih = oh * sh - ph + kh * dh, iw = ow * sw - pw + kw * dw;
              if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
              for (int c = 0; c < CG; ++c)
                acc += double(x[((n * H + ih) * W + iw) * C + g * CG + c]) * w[((o * KH + kh) * KW + kw) * CG + c];
            }
          out[((n * OH + oh) * OW + ow) * O + o] = acc;
        }
  return out;
}

TEST(Conv, Conv2dMatchesDirectSumsWithStridePaddingDilationAndGroups) {
  struct Case {
    int C, O, KH, KW, groups, sh, sw, ph, pw, dh, dw;
    int H = 7, W = 6;
  };
  const Case cases[] = {
      // Without groups (patch rows through sgemm): padded, strided and
      // dilated, a 1 x 1 with unit stride, a strided 1 x 1, and a picture
      // whose patch matrix is built in more than one block.
      {3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1},
      {3, 5, 3, 2, 1, 2, 2, 1, 0, 2, 1},
      {6, 5, 1, 1, 1, 1, 1, 0, 0, 1, 1},
      {6, 5, 1, 1, 1, 2, 2, 0, 0, 1, 1},
      {512, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 32, 32},
      {4, 6, 2, 3, 2, 2, 1, 0, 1, 1, 2},
      // Depthwise: strided and dilated, padded 7 x 7, and with two output
      // channels per input channel.
      {4, 4, 3, 1, 4, 1, 2, 1, 0, 2, 1},
      {5, 5, 7, 7, 5, 1, 1, 3, 3, 1, 1},
      {3, 6, 3, 3, 3, 2, 2, 1, 1, 1, 1},
      // Channels in blocks of four vectors, single vectors and a scalar
      // tail, with and without a multiplier; more taps than the kernel takes.
      {43, 43, 3, 3, 43, 1, 1, 1, 1, 1, 1},
      {40, 80, 3, 3, 40, 2, 1, 1, 1, 1, 1},
      {2, 2, 9, 9, 2, 1, 1, 4, 4, 1, 1, 10, 10},
  };
  const int N = 2;
  for (const Case& c : cases) {
    const int H = c.H, W = c.W;
    std::vector<float> x = randn(N * H * W * c.C, 1), w = randn(c.O * c.KH * c.KW * (c.C / c.groups), 2);
    int OH, OW;
    std::vector<double> ref =
        naiveConv2d(x, w, N, H, W, c.C, c.O, c.KH, c.KW, c.groups, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw, OH, OW);
    Array got = conv2d(Array(x, {N, H, W, c.C}), Array(w, {c.O, c.KH, c.KW, c.C / c.groups}), {c.sh, c.sw},
                       {c.ph, c.pw}, {c.dh, c.dw}, c.groups);
    ASSERT_EQ(got.shape(), (Shape{N, OH, OW, c.O}));
    std::vector<float> g = got.toVector<float>();
    for (std::size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(g[i], ref[i], 2e-4 * std::sqrt(c.C / 3.0)) << c.C << "/" << i;
  }
  EXPECT_THROW(conv2d(ones({1, 3, 3, 3}), ones({2, 1, 1, 2})), ArrayError);
  // No input channels: every output is an empty sum.
  EXPECT_EQ(conv2d(ones({1, 2, 2, 0}), ones({3, 1, 1, 0})).toVector<float>(), std::vector<float>(12, 0.0f));
}

TEST(Conv, DepthwiseConv1dAndAveragePooling) {
  // Depthwise causal-style conv1d: each channel with its own 3-tap kernel.
  std::vector<float> x = {1, 10, 2, 20, 3, 30, 4, 40};  // [1, 4, 2]
  std::vector<float> w = {1, 1, 1, 0, 0, 1};            // [2, 3, 1]
  Array y = conv1d(Array(x, {1, 4, 2}), Array(w, {2, 3, 1}), 1, 2, 1, 2);
  ASSERT_EQ(y.shape(), (Shape{1, 6, 2}));
  std::vector<float> v = y.toVector<float>();
  // Channel 0 sums the window ending at each position; channel 1 takes its last tap, the current position.
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 8), (std::vector<float>{1, 10, 3, 20, 6, 30, 9, 40}));
  Array img = arange(0.0, 16.0).reshape({1, 4, 4, 1});
  EXPECT_EQ(avgPool2d(img, {2, 2}, {2, 2}).toVector<float>(), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));
  EXPECT_EQ(avgPool1d(arange(0.0, 4.0).reshape({1, 4, 1}), 2, 1).toVector<float>(),
            (std::vector<float>{0.5f, 1.5f, 2.5f}));
}

}  // namespace
