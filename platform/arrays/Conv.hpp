// Convolutions and average pooling on channels-last arrays: conv1d over
// [N, L, C], conv2d and avgPool2d over [N, H, W, C]. Weights are
// [Cout, K..., Cin / groups]; groups == Cin gives a depthwise convolution.
#pragma once

#include <arrays/Array.hpp>

#include <utility>

namespace arrays {

Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1);
Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1);
// Mean over each window; zero padding counts toward the window size.
Array avgPool2d(const Array& input, std::pair<int, int> kernel, std::pair<int, int> stride,
                std::pair<int, int> padding = {0, 0});
Array avgPool1d(const Array& input, int kernel, int stride, int padding = 0);

}  // namespace arrays
