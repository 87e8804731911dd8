/*
 * Turns rows of floats into bit-packed codebook indices plus one norm per row, in three variants
 * that differ in how a row reaches its rotated form. Each reads its inputs into float vectors,
 * allocates zeroed outputs through makeOutputs, then lets forEachRow quantise and pack row by row.
 * Workers share the inputs read-only and write only to the words and norm of their own row, so no
 * locking is needed. turboFusedEncode picks between the two variants that rotate the rows
 * themselves; quantizePackScaled starts from rows already rotated.
 */
#include <LMCommon/cache/TurboQuantEncode.hpp>

#include <arrays/Hadamard.hpp>
#include <arrays/Layout.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace LMCommon {
namespace {

// Float32 rows of `input` [n, dim] (converted when needed).
std::vector<float> rowsOf(const arrays::Array& input) { return input.toVector<float>(); }

// The result runs from 0 to boundaries.size(), so 2^bits − 1 ascending boundaries give an index
// that fits in `bits` bits. With boundaries {-1, 0, 1}, 0.5 gives 2 and 0 gives 1. NaN compares
// false throughout and gives 0.
std::uint32_t quantise(float y, const std::vector<float>& boundaries) {
  // Counts the boundaries strictly below y: a value on a boundary falls
  // into the lower cell.
  std::uint32_t idx = 0;
  for (float b : boundaries) idx += y > b ? 1u : 0u;
  return idx;
}

// ORs the code in, so the row must start zeroed, each d may be packed once, and code must be below
// 2^bits or it spills into its neighbour.
void pack(std::uint32_t* row, std::int64_t d, std::int64_t bits, std::uint32_t code) {
  const std::int64_t bit = d * bits;
  const std::int64_t word = bit / 32, shift = bit % 32;
  row[word] |= code << shift;
  // With 3 bits, d = 10 starts at bit 30: code 5 (binary 101) leaves 01 in the top two bits of
  // word 0, and 5 >> 2 = 1 goes to bit 0 of word 1. Here shift is above 0 for widths up to 32, so
  // the right shift stays below 32.
  if (shift + bits > 32) row[word + 1] |= code >> (32 - shift);
}

float lengthOf(const float* v, std::int64_t dim) {
  float sum = 0.0f;
  for (std::int64_t d = 0; d < dim; ++d) sum += v[d] * v[d];
  return std::sqrt(sum);
}

// The raw pointers point into the two arrays' storage and are usable only while those arrays hold
// it.
struct Coded {
  arrays::Array packed;
  arrays::Array norms;
  std::uint32_t* words;
  float* normValues;
  std::int64_t width;
};

Coded makeOutputs(std::int64_t rows, std::int64_t dim, std::int64_t bits) {
  const std::int64_t width = turboPackedWidth(dim, bits);
  Coded out{arrays::Array::empty({rows, width}, arrays::Dtype::UInt32),
            arrays::Array::empty({rows}, arrays::Dtype::Float32), nullptr, nullptr, width};
  out.words = out.packed.mutableData<std::uint32_t>();
  out.normValues = out.norms.mutableData<float>();
  // pack only sets bits, so leftover memory contents would corrupt the indices.
  std::fill(out.words, out.words + rows * width, 0u);
  return out;
}

// Runs body(row, scratch) for every row, spread over the worker threads.
template <class Body>
void forEachRow(std::int64_t rows, std::int64_t dim, const Body& body) {
  arrays::kernels::parallelFor(static_cast<std::size_t>(rows), 16, [&](std::size_t begin, std::size_t end) {
    // One buffer serves a whole range of rows and keeps the previous row's values, so a body must
    // write it before reading.
    std::vector<float> scratch(static_cast<std::size_t>(dim));
    for (std::size_t r = begin; r < end; ++r) body(static_cast<std::int64_t>(r), scratch.data());
  });
}

}  // namespace

std::pair<arrays::Array, arrays::Array> fusedEncodeWHT(const arrays::Array& input, const arrays::Array& signs,
                                                       const arrays::Array& boundaries, std::int64_t bits,
                                                       std::int64_t dim) {
  const auto x = rowsOf(input);
  const auto s = signs.toVector<float>();
  const auto b = boundaries.toVector<float>();
  // Leading dimensions are flattened into rows; the test avoids dividing by zero.
  const std::int64_t rows = dim == 0 ? 0 : static_cast<std::int64_t>(x.size()) / dim;
  auto out = makeOutputs(rows, dim, bits);
  const float rootScale = 1.0f / std::sqrt(static_cast<float>(dim));
  forEachRow(rows, dim, [&](std::int64_t r, float* w) {
    const float* v = x.data() + r * dim;
    const float norm = lengthOf(v, dim);
    // A row of length 1e-8 or less is coded as the zero vector, while its measured norm is still
    // stored.
    const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
    for (std::int64_t d = 0; d < dim; ++d) w[d] = v[d] * (inv * s[d]);
    arrays::hadamardButterfly(w, dim);
    std::uint32_t* row = out.words + r * out.width;
    // The butterfly only adds and subtracts, which stretches a vector by sqrt(dim). For dim 64 the
    // factor 1/8 restores unit length, the range the boundaries are built for.
    for (std::int64_t d = 0; d < dim; ++d) pack(row, d, bits, quantise(w[d] * rootScale, b));
    out.normValues[r] = norm;
  });
  return {out.packed, out.norms};
}

std::pair<arrays::Array, arrays::Array> fusedEncodeRotation(const arrays::Array& input, const arrays::Array& rotation,
                                                            const arrays::Array& boundaries,
                                                            const arrays::Array& codebook, std::int64_t bits,
                                                            std::int64_t dim) {
  const auto x = rowsOf(input);
  const auto pi = rotation.toVector<float>();
  const auto b = boundaries.toVector<float>();
  const auto c = codebook.toVector<float>();
  const std::int64_t rows = dim == 0 ? 0 : static_cast<std::int64_t>(x.size()) / dim;
  auto out = makeOutputs(rows, dim, bits);
  forEachRow(rows, dim, [&](std::int64_t r, float* u) {
    const float* v = x.data() + r * dim;
    const float norm = lengthOf(v, dim);
    const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
    for (std::int64_t d = 0; d < dim; ++d) u[d] = v[d] * inv;
    std::uint32_t* row = out.words + r * out.width;
    float reconstructed = 0.0f;
    for (std::int64_t d = 0; d < dim; ++d) {
      const float* piRow = pi.data() + d * dim;
      float y = 0.0f;
      for (std::int64_t j = 0; j < dim; ++j) y += piRow[j] * u[j];
      const auto idx = quantise(y, b);
      pack(row, d, bits, idx);
      reconstructed += c[idx] * c[idx];
    }
    const float rn = std::sqrt(reconstructed);
    // Centroids rarely have unit length together. If norm is 6 and the centroids' length is 1.2, 5
    // is stored, and decoding gives 5 × 1.2 = 6.
    out.normValues[r] = rn > 1e-8f ? norm / rn : norm;
  });
  return {out.packed, out.norms};
}

std::pair<arrays::Array, arrays::Array> quantizePackScaled(const arrays::Array& rotated, const arrays::Array& norms,
                                                           const arrays::Array& scale, const arrays::Array& boundaries,
                                                           const arrays::Array& codebook, std::int64_t bits,
                                                           std::int64_t dim) {
  const auto y = rowsOf(rotated);
  const auto n = norms.toVector<float>();
  const auto s = scale.toVector<float>();
  const auto b = boundaries.toVector<float>();
  const auto c = codebook.toVector<float>();
  const std::int64_t rows = dim == 0 ? 0 : static_cast<std::int64_t>(y.size()) / dim;
  auto out = makeOutputs(rows, dim, bits);
  forEachRow(rows, dim, [&](std::int64_t r, float*) {
    std::uint32_t* row = out.words + r * out.width;
    float reconstructed = 0.0f;
    for (std::int64_t d = 0; d < dim; ++d) {
      // Scale entries must be nonzero, and a decoder has to multiply by the same scale. With scale
      // 2, 0.5 is quantised as 0.25; a centroid of 0.25 then counts as 0.5 in the length below.
      const auto idx = quantise(y[static_cast<std::size_t>(r * dim + d)] / s[d], b);
      pack(row, d, bits, idx);
      const float value = c[idx] * s[d];
      reconstructed += value * value;
    }
    const float rn = std::sqrt(reconstructed);
    out.normValues[r] = rn > 1e-8f ? n[r] / rn : n[r];
  });
  return {out.packed, out.norms};
}

std::pair<arrays::Array, arrays::Array> turboFusedEncode(const arrays::Array& input, const MSECodec& codec,
                                                         std::int64_t dim) {
  if (codec.useWHT() && codec.whtSigns())
    return fusedEncodeWHT(input, *codec.whtSigns(), codec.boundaries(), codec.bits(), dim);
  return fusedEncodeRotation(input, codec.rotation(), codec.boundaries(), codec.codebook(), codec.bits(), dim);
}

}  // namespace LMCommon
