// The two physical limits the helper's roads are held against, measured on
// the given cores with one thread pinned to each: how fast memory can be read
// (decoding reads every weight once per token) and how many int8
// multiply-accumulates the vector units do (a prompt multiplies every matrix
// once per token).
#pragma once

#include <vector>

namespace limits {

// GB/s of a plain streaming read of a buffer far larger than the caches,
// split in one contiguous slice per core; best of several passes.
double readBandwidth(const std::vector<int>& cores);

// G multiply-accumulates/s of register-resident vpmaddubsw + vpmaddwd +
// vpaddd chains (32 products per vpmaddubsw), one chain set per core; best
// of several passes. Zero where the CPU lacks AVX2.
double int8Peak(const std::vector<int>& cores);

}  // namespace limits
