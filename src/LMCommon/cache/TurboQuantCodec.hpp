// The codebook vector codec of the TurboQuant key/value cache: a vector is
// split into its length and its direction, the direction is multiplied by a
// fixed orthogonal matrix Π that spreads its energy over all coordinates, and
// every rotated coordinate is replaced by the index of the nearest entry of a
// small Lloyd-Max codebook. Codebooks depend only on (dim, bits) and Π only
// on (dim, seed), so a coded vector is its packed indices plus one norm.
//
// Packed layout: n vectors become [n, PackedWidth] uint32 words,
// PackedWidth = ceil(dim × bits / 32); the index of coordinate d occupies the
// bits d × bits ... d × bits + bits − 1 of the row read as one little-endian
// bit stream (bit p is bit p mod 32 of word p / 32), so an index may cross
// into the next word. Decoding is x̂ = norm × (codebook[i_d])_d · Π.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace LMCommon {

class MSECodec {
 public:
  MSECodec(std::int64_t dim, std::int64_t bits, std::uint64_t seed);
  virtual ~MSECodec() = default;
  MSECodec(const MSECodec&) = delete;
  MSECodec& operator=(const MSECodec&) = delete;

  std::int64_t dim() const { return dim_; }
  std::int64_t bits() const { return bits_; }
  std::uint64_t seed() const { return seed_; }
  // Centroids [2^bits], ascending, float32.
  const arrays::Array& codebook() const { return codebook_; }
  // Midpoints of consecutive centroids [2^bits − 1], float32.
  const arrays::Array& boundaries() const { return boundaries_; }
  // Π is a signed, scaled Walsh-Hadamard matrix (dim a power of two <= 1024).
  bool useWHT() const { return useWHT_; }
  // The random ±1 column signs of that matrix; only with useWHT().
  const std::optional<arrays::Array>& whtSigns() const { return whtSigns_; }
  // Π [dim, dim] float32: rotated y = Π·u; decoded row vectors are
  // multiplied by it.
  const arrays::Array& rotation() const { return rotation_; }
  const arrays::Array& rotationT() const { return rotationT_; }

  // Host copies of the same numbers, for the coding and attention loops.
  const std::vector<float>& codebookValues() const { return codebookValues_; }
  const std::vector<float>& boundaryValues() const { return boundaryValues_; }
  const std::vector<float>& signValues() const { return signValues_; }
  const std::vector<float>& rotationValues() const { return rotationValues_; }

  // x [..., dim] → (unit rows rotated by Π [..., dim] float32, norms [...]
  // float32); rows are divided by max(norm, 1e-8), the norms are returned
  // unclamped.
  virtual std::pair<arrays::Array, arrays::Array> normalizedRotation(const arrays::Array& x) const;

 private:
  std::int64_t dim_;
  std::int64_t bits_;
  std::uint64_t seed_;
  arrays::Array codebook_;
  arrays::Array boundaries_;
  bool useWHT_ = false;
  std::optional<arrays::Array> whtSigns_;
  arrays::Array rotation_;
  arrays::Array rotationT_;
  std::vector<float> codebookValues_;
  std::vector<float> boundaryValues_;
  std::vector<float> signValues_;
  std::vector<float> rotationValues_;
};

// ceil(dim × bits / 32).
std::int64_t turboPackedWidth(std::int64_t dim, std::int64_t bits);

// The Lloyd-Max centroids (ascending) for one coordinate of a uniformly
// random unit vector in `dim` dimensions, computed in float32 on a fixed grid
// so every build gives the same bits. Computed on every call.
std::vector<float> turboLloydMaxCodebook(std::int64_t dim, std::int64_t bits);
// The codebook used by codecs: the stored tables for dims 64, 128 and 256,
// computed once per process for dims 80 and 96, else computed each call.
arrays::Array turboCodebook(std::int64_t dim, std::int64_t bits);
arrays::Array turboBoundaries(std::int64_t dim, std::int64_t bits);
// [dim] float32 of +1/−1 from the random key of `seed`.
arrays::Array turboWHTSigns(std::int64_t dim, std::uint64_t seed);
// The Sylvester Hadamard matrix [dim, dim] (entries ±1); dim must be a
// positive power of two.
arrays::Array hadamardMatrix(std::int64_t dim);
// A random orthogonal [dim, dim] matrix: Q of the QR decomposition of a
// normal sample from the key of `seed`, columns signed so that R's diagonal
// is positive.
arrays::Array randomOrthogonalMatrix(std::int64_t dim, std::uint64_t seed);

// The process-wide codec for (dim, bits, seed), made on first request and
// shared by every cache that asks for the same triple.
std::shared_ptr<const MSECodec> sharedMSECodec(std::int64_t dim, std::int64_t bits, std::uint64_t seed);

// A per-coordinate scale [dim] for keys [B, H, T, dim] whose rotated
// coordinates have unequal spreads: each coordinate's standard deviation
// over the mean of them, clipped to [0.25, 4]. Nothing for fewer than 32
// vectors or when no factor differs from 1 by 0.1 or more.
std::optional<arrays::Array> turboKeyCalibrationScale(const arrays::Array& keys, const MSECodec& codec);

}  // namespace LMCommon
