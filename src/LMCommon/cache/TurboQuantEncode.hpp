// Coding rows of keys or values into the packed indices and norms of the
// TurboQuant codec (layout in TurboQuantCodec.hpp). Each function codes a
// whole batch [n, dim] at once, rows in parallel; any float input type is
// read as float32.
#pragma once

#include <LMCommon/cache/TurboQuantCodec.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <utility>

namespace LMCommon {

// The randomised Walsh-Hadamard path: normalise, multiply by the signs, fast
// transform, scale by 1/sqrt(dim), quantise, pack. Norms are the plain
// lengths. dim must be a power of two.
std::pair<arrays::Array, arrays::Array> fusedEncodeWHT(const arrays::Array& input, const arrays::Array& signs,
                                                       const arrays::Array& boundaries, std::int64_t bits,
                                                       std::int64_t dim);
// The full rotation-matrix path. Norms are corrected, ‖x‖ / ‖ŷ‖ with ŷ the
// reconstructed rotated unit vector, so the decoded vector keeps the length.
std::pair<arrays::Array, arrays::Array> fusedEncodeRotation(const arrays::Array& input, const arrays::Array& rotation,
                                                            const arrays::Array& boundaries,
                                                            const arrays::Array& codebook, std::int64_t bits,
                                                            std::int64_t dim);
// Rows already rotated (and their norms, from normalizedRotation): each
// coordinate d is divided by scale[d] before quantising; norms are corrected
// against the scaled centroids codebook[i] × scale[d].
std::pair<arrays::Array, arrays::Array> quantizePackScaled(const arrays::Array& rotated, const arrays::Array& norms,
                                                           const arrays::Array& scale, const arrays::Array& boundaries,
                                                           const arrays::Array& codebook, std::int64_t bits,
                                                           std::int64_t dim);
// The Walsh-Hadamard path when the codec has signs, else the rotation path.
std::pair<arrays::Array, arrays::Array> turboFusedEncode(const arrays::Array& input, const MSECodec& codec,
                                                         std::int64_t dim);

// The index of coordinate d in one packed row.
inline std::uint32_t unpackTurboCode(const std::uint32_t* row, std::int64_t d, std::int64_t bits) {
  const std::int64_t bit = d * bits;
  const std::int64_t word = bit / 32, shift = bit % 32;
  std::uint64_t v = row[word] >> shift;
  if (shift + bits > 32) v |= static_cast<std::uint64_t>(row[word + 1]) << (32 - shift);
  return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << bits) - 1));
}

}  // namespace LMCommon
