/*
 * Turns rows of floating-point weights into small integers with a scale and a bias per group, and
 * back again. quantizeAffine chooses the parameters and integers of a row and hands the integers
 * to packInts, while dequantizeAffine leaves the decoding to dequantizeRows and converts to the
 * output type where needed. Both split the matrix by rows, so parallel chunks write disjoint
 * ranges and need no lock. arrangeBlockScales reorders finished scales and biases into a buffer
 * sized by blockScaleEntries.
 */
#include <arrays/kernels/Quantize.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace arrays::kernels {

bool supportedBits(int bits) { return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8; }

bool supportedGroupSize(int groupSize) { return groupSize == 32 || groupSize == 64 || groupSize == 128; }

void unpackInts(const std::uint32_t* words, int bits, std::size_t count, std::uint8_t* out) {
  const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
  std::uint64_t buffer = 0;
  int have = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A word is read only when the buffered bits run short, so at most bits - 1 + 32 bits are
    // held. With 3 bits, ten elements leave 2 bits of the first word, and the eleventh takes its
    // top bit from the second.
    if (have < bits) {
      buffer |= std::uint64_t(*words++) << have;
      have += 32;
    }
    out[i] = static_cast<std::uint8_t>(buffer & mask);
    buffer >>= bits;
    have -= bits;
  }
}

void packInts(const std::uint8_t* in, int bits, std::size_t count, std::uint32_t* words) {
  std::uint64_t buffer = 0;
  int have = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Values are not masked here: one of 2^bits or more would spill into the next field.
    buffer |= std::uint64_t(in[i]) << have;
    have += bits;
    // Only full words are written, so a count that leaves the last word partly filled would lose
    // its tail.
    if (have >= 32) {
      *words++ = static_cast<std::uint32_t>(buffer);
      buffer >>= 32;
      have -= 32;
    }
  }
}

std::size_t blockScaleEntries(std::size_t rows, std::size_t groups) {
  // Rows round up to whole blocks: 10 rows of 4 groups make 2 blocks, hence 2 * 2 * 4 * 8 = 128
  // entries.
  return (rows + kBlockScaleRows - 1) / kBlockScaleRows * 2 * groups * kBlockScaleRows;
}

void arrangeBlockScales(const QuantizedMatrix& m, void* out) {
  const std::size_t groups = m.groupsPerRow(), size = scalarSize(m.scaleType);
  const std::size_t blocks = (m.rows + kBlockScaleRows - 1) / kBlockScaleRows;
  auto* dst = static_cast<std::byte*>(out);
  for (std::size_t b = 0; b < blocks; ++b)
    for (int kind = 0; kind < 2; ++kind) {
      const auto* src = static_cast<const std::byte*>(kind == 0 ? m.scales : m.biases);
      // With 4 groups, the bias of row 9, group 2 lands at entry 64 + 32 + 16 + 1 = 113.
      for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = 0; i < kBlockScaleRows; ++i, dst += size) {
          const std::size_t r = b * kBlockScaleRows + i;
          if (src && r < m.rows)
            std::memcpy(dst, src + (r * groups + g) * size, size);
          else
            std::memset(dst, 0, size);
        }
    }
}

void quantizeAffine(const void* in, ScalarType inType, std::size_t rows, std::size_t cols, QuantLayout layout,
                    std::uint32_t* packed, void* scales, void* biases, ScalarType scaleType) {
  const std::size_t g = static_cast<std::size_t>(layout.groupSize);
  const std::size_t groups = groupsPerRow(cols, layout.groupSize);
  const std::size_t words = packedWords(cols, layout.bits);
  const float levels = static_cast<float>((1 << layout.bits) - 1);
  parallelFor(rows, 16, [&](std::size_t r0, std::size_t r1) {
    std::vector<float> values(g);
    std::vector<std::uint8_t> ints(cols);
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t j = 0; j < groups; ++j) {
        const std::size_t base = r * cols + j * g;
        float lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < g; ++i) {
          values[i] = loadScalar(in, inType, base + i);
          lo = std::min(lo, values[i]);
          hi = std::max(hi, values[i]);
        }
        float bias = roundTo(scaleType, lo);
        float scale = roundTo(scaleType, (hi - lo) / levels);
        // A constant group has scale 0; the zero inverse makes its integers 0, so it decodes to
        // the bias.
        float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
        for (std::size_t i = 0; i < g; ++i) {
          float q = std::nearbyint((values[i] - bias) * inverse);
          // Rounding the bias up can put q below 0, hence the clamp before the cast.
          ints[j * g + i] = static_cast<std::uint8_t>(std::clamp(q, 0.0f, levels));
        }
        storeScalar(scales, scaleType, r * groups + j, scale);
        if (biases) storeScalar(biases, scaleType, r * groups + j, bias);
      }
      packInts(ints.data(), layout.bits, cols, packed + r * words);
    }
  });
}

void dequantizeAffine(const QuantizedMatrix& m, void* out, ScalarType outType) {
  parallelFor(m.rows, 16, [&](std::size_t r0, std::size_t r1) {
    if (outType == ScalarType::Float32) {
      dequantizeRows(m, r0, r1, static_cast<float*>(out) + r0 * m.cols);
      return;
    }
    std::vector<float> row(m.cols);
    for (std::size_t r = r0; r < r1; ++r) {
      dequantizeRows(m, r, r + 1, row.data());
      // Both remaining types take 2 bytes per value.
      fromFloat32(row.data(), m.cols, static_cast<std::uint8_t*>(out) + r * m.cols * 2, outType);
    }
  });
}

}  // namespace arrays::kernels
