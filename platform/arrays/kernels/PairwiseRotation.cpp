#include <arrays/kernels/PairwiseRotation.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace arrays::kernels {

namespace {

// (a, b) <- (a cos + b sin, b cos - a sin) on the Tile rows of two channels.
// Four rows move as one vector (compiled once, for the baseline SIMD width).
template <std::size_t Tile>
inline void rotatePair(float* a, float* b, float cs, float sn) {
  if constexpr (Tile == 4) {
    using Rows = float __attribute__((vector_size(16)));
    Rows va, vb;
    std::memcpy(&va, a, sizeof va);
    std::memcpy(&vb, b, sizeof vb);
    const Rows ra = va * cs + vb * sn, rb = vb * cs - va * sn;
    std::memcpy(a, &ra, sizeof ra);
    std::memcpy(b, &rb, sizeof rb);
  } else {
    for (std::size_t m = 0; m < Tile; ++m) {
      const float va = a[m], vb = b[m];
      a[m] = va * cs + vb * sn;
      b[m] = vb * cs - va * sn;
    }
  }
}

// One specialisation of the rotation: FixedGroup and FixedRounds are the
// group size and round count when known at compile time, 0 when read from
// the shape. A tile holds Tile rows of one group channel-major (channel c of
// tile row r at c · Tile + r), so that each pair moves Tile adjacent floats.
template <ScalarType Type, std::size_t Tile, std::size_t FixedGroup, std::size_t FixedRounds>
void rotateTiles(const void* x, void* out, const RotationShape& s, const RotationCoefficients& c) {
  const std::size_t group = FixedGroup ? FixedGroup : s.groupSize;
  const std::size_t rounds = FixedRounds ? FixedRounds : s.krot;
  const std::size_t halfGroup = group / 2, halfHidden = s.hidden / 2;
  const std::size_t groups = s.hidden / group;
  const std::size_t tiles = (s.rows + Tile - 1) / Tile;
  // Consecutive tiles of one group go to one task, so the group's
  // coefficients stay in cache across them.
  const std::size_t tilesPerTask = std::max<std::size_t>(1, std::min<std::size_t>(8, tiles / 4));
  const std::size_t tasksPerGroup = (tiles + tilesPerTask - 1) / tilesPerTask;
  parallelFor(groups * tasksPerGroup, 1, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> tile(group * Tile), line(group);
    for (std::size_t task = t0; task < t1; ++task) {
      const std::size_t g = task / tasksPerGroup;
      const std::size_t firstTile = (task % tasksPerGroup) * tilesPerTask;
      const std::size_t lastTile = std::min(tiles, firstTile + tilesPerTask);
      const std::size_t channel0 = g * group;
      const float* scales = c.scales + channel0;
      for (std::size_t tt = firstTile; tt < lastTile; ++tt) {
        const std::size_t row0 = tt * Tile, live = std::min(Tile, s.rows - row0);
        for (std::size_t r = 0; r < Tile; ++r) {
          if (r >= live) {
            for (std::size_t ch = 0; ch < group; ++ch) tile[ch * Tile + r] = 0.0f;
            continue;
          }
          const std::size_t base = (row0 + r) * s.hidden + channel0;
          for (std::size_t ch = 0; ch < group; ++ch) line[ch] = loadScalar(x, Type, base + ch) * scales[ch];
          for (std::size_t ch = 0; ch < group; ++ch) tile[ch * Tile + r] = line[ch];
        }
        for (std::size_t k = 0; k < rounds; ++k) {
          const std::size_t slot0 = k * halfHidden + g * halfGroup;
          const float* cosK = c.cosTheta + slot0;
          const float* sinK = c.sinTheta + slot0;
          const std::int32_t* pairsK = c.packedPairs + slot0;
          for (std::size_t p = 0; p < halfGroup; ++p) {
            const auto packed = static_cast<std::uint32_t>(pairsK[p]);
            const std::size_t i = packed & 0xFFFFu, j = packed >> 16;
            // Checked pairs never fail this; it keeps any other state inside
            // the tile.
            if (i >= group || j >= group) continue;
            rotatePair<Tile>(&tile[i * Tile], &tile[j * Tile], cosK[p], sinK[p]);
          }
        }
        for (std::size_t r = 0; r < live; ++r) {
          const std::size_t base = (row0 + r) * s.hidden + channel0;
          for (std::size_t ch = 0; ch < group; ++ch) line[ch] = tile[ch * Tile + r];
          for (std::size_t ch = 0; ch < group; ++ch) storeScalar(out, Type, base + ch, line[ch]);
        }
      }
    }
  });
}

template <ScalarType Type, std::size_t Tile>
RotationKernel rotationKernelForTile(std::size_t groupSize, std::size_t krot) {
  if (groupSize != 128) return rotateTiles<Type, Tile, 0, 0>;
  switch (krot) {
    case 1: return rotateTiles<Type, Tile, 128, 1>;
    case 2: return rotateTiles<Type, Tile, 128, 2>;
    case 4: return rotateTiles<Type, Tile, 128, 4>;
    case 8: return rotateTiles<Type, Tile, 128, 8>;
    default: return rotateTiles<Type, Tile, 128, 0>;
  }
}

template <ScalarType Type>
RotationKernel rotationKernelForType(std::size_t tile, std::size_t groupSize, std::size_t krot) {
  return tile == 1 ? rotationKernelForTile<Type, 1>(groupSize, krot) : rotationKernelForTile<Type, 4>(groupSize, krot);
}

}  // namespace

RotationKernel rotationKernel(std::size_t tile, std::size_t groupSize, std::size_t krot, ScalarType type) {
  switch (type) {
    case ScalarType::Float32: return rotationKernelForType<ScalarType::Float32>(tile, groupSize, krot);
    case ScalarType::Float16: return rotationKernelForType<ScalarType::Float16>(tile, groupSize, krot);
    case ScalarType::BFloat16: return rotationKernelForType<ScalarType::BFloat16>(tile, groupSize, krot);
  }
  return nullptr;
}

}  // namespace arrays::kernels
