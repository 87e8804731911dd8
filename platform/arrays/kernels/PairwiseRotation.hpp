// The learned input transform of rotation-quantised layers: every channel
// scaled, then `krot` rounds of plane rotations between pairs of channels
// inside groups of `groupSize` consecutive channels.
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

struct RotationShape {
  std::size_t rows = 0;
  std::size_t hidden = 0;     // channels per row, a multiple of groupSize
  std::size_t groupSize = 0;  // even, at least 2
  std::size_t krot = 0;       // rounds
};

// The coefficients, all float32. Slot p of round k of group g is at
// k · hidden / 2 + g · groupSize / 2 + p; its pair is packed as i | j << 16
// with i and j the group-local channels (both below groupSize and distinct;
// the caller checks).
struct RotationCoefficients {
  const float* cosTheta = nullptr;
  const float* sinTheta = nullptr;
  const std::int32_t* packedPairs = nullptr;
  const float* scales = nullptr;  // [hidden]
};

// Rotates x [rows, hidden] of element type `type` into out (same type and
// shape; may not alias x): per row and group, v = x ⊙ scales in float32,
// then for each round in order and each of its pairs (a, b) = (v[i], v[j]) ←
// (a·cos + b·sin, b·cos − a·sin), then v rounded to the element type.
using RotationKernel = void (*)(const void* x, void* out, const RotationShape& shape,
                                const RotationCoefficients& coefficients);

// The compiled form for tiles of `tile` rows (1 or 4) of one element type:
// one with the group size fixed at 128 (and small round counts fixed too),
// and a generic one for every other group size. Row tiles × groups are
// shared out to the worker pool.
RotationKernel rotationKernel(std::size_t tile, std::size_t groupSize, std::size_t krot, ScalarType type);

}  // namespace arrays::kernels
