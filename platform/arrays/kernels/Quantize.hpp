// Group-wise affine quantisation of row-major matrices: every run of
// `groupSize` values along a row shares a scale s and a bias b, and an element
// is stored as an unsigned integer q of `bits` bits with w ≈ s * q + b.
// Rows are packed into uint32 words from the least significant bit.
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

// Packing: element i of a row occupies bits [i*bits, (i+1)*bits) of the row's
// little-endian bit stream, starting at the least significant bit of the
// row's first word. For 2, 4 and 8 bits this puts 32/bits whole elements in a
// word; for 3, 5 and 6 bits an element may straddle two words (the bits run
// on contiguously). A group of 32 elements always fills `bits` whole words,
// so every group starts on a word boundary.
// How groups are encoded: affine integers with a scale and a bias, or one
// of the microscaled float formats of kernels/Microscaling.hpp.
enum class QuantFormat { affine, mxfp4, mxfp8, nvfp4 };

struct QuantLayout {
  int bits = 4;
  int groupSize = 64;
  QuantFormat format = QuantFormat::affine;
};

bool supportedBits(int bits);
bool supportedGroupSize(int groupSize);

// Words per row of `cols` elements, and scale/bias entries per row.
inline std::size_t packedWords(std::size_t cols, int bits) { return cols * std::size_t(bits) / 32; }
inline std::size_t groupsPerRow(std::size_t cols, int groupSize) { return cols / std::size_t(groupSize); }

// A quantised matrix of `rows` rows and `cols` logical columns, quantised
// along its rows. Scales and biases are rows × cols/groupSize of type
// `scaleType`; biases may be null (then b = 0). In the microscaled formats
// the scales are one byte per group (scaleType is not used), there are no
// biases, and `globalScale` multiplies every nvfp4 block scale.
struct QuantizedMatrix {
  const std::uint32_t* packed = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ScalarType scaleType = ScalarType::Float32;
  std::size_t rows = 0;
  std::size_t cols = 0;
  QuantLayout layout;
  float globalScale = 1.0f;
  // Optional: the scales and biases again, of `scaleType`, arranged for the
  // decoding kernels by arrangeBlockScales (null: read from `scales`).
  const void* blockScales = nullptr;

  std::size_t wordsPerRow() const { return packedWords(cols, layout.bits); }
  std::size_t groupsPerRow() const { return kernels::groupsPerRow(cols, layout.groupSize); }
};

// The scales and biases of an affine matrix laid out as its decoding reads
// them: per block of eight rows, group by group the eight rows' scales, then
// group by group their biases (zero without biases, and for rows past the
// end). Made once per weight, it spares every product a transposition.
constexpr std::size_t kBlockScaleRows = 8;
std::size_t blockScaleEntries(std::size_t rows, std::size_t groups);
void arrangeBlockScales(const QuantizedMatrix& m, void* out);

// Quantises `rows` × `cols` values of type `inType` (cols a multiple of the
// group size). Each group's scale is (max - min) / (2^bits - 1) and its bias
// the minimum, both rounded to `scaleType` before the integers are chosen so
// that dequantising with the stored values is what the rounding minimised.
void quantizeAffine(const void* in, ScalarType inType, std::size_t rows, std::size_t cols, QuantLayout layout,
                    std::uint32_t* packed, void* scales, void* biases, ScalarType scaleType);

// Dequantises rows [rowBegin, rowEnd) of `m` into `out` (row-major, `cols`
// values per row, first written row at out).
void dequantizeRows(const QuantizedMatrix& m, std::size_t rowBegin, std::size_t rowEnd, float* out);

// Dequantises the whole matrix (any format) into `out` of type `outType`.
void dequantizeAffine(const QuantizedMatrix& m, void* out, ScalarType outType);

// Unpacks `count` integers (a multiple of 32) from a word-aligned bit stream.
void unpackInts(const std::uint32_t* words, int bits, std::size_t count, std::uint8_t* out);

// Packs `count` integers (a multiple of 32) into `bits`-wide fields.
void packInts(const std::uint8_t* in, int bits, std::size_t count, std::uint32_t* words);

}  // namespace arrays::kernels
