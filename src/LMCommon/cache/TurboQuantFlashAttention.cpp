/*
 * Computes softmax attention on the CPU over stored keys and values, decoding one position at a
 * time into float scratch. An entry point wraps its key store in a small reader, and flashPass1
 * calls that reader and CodedRows::decode to fill per-block partials. mergeBlocks then joins the
 * blocks of each query row, divides by the weight sum and applies the optional rotation.
 * turboCodedScores and turboCodedValues skip the partials and use CodedRows directly. Parallel
 * workers write disjoint output slots or rows, so they need no locking.
 */
#include <LMCommon/cache/TurboQuantFlashAttention.hpp>

#include <LMCommon/cache/TurboQuantCodec.hpp>
#include <LMCommon/cache/TurboQuantEncode.hpp>

#include <arrays/Layout.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace LMCommon {
namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The readers below index raw pointers with computed strides, so the data must lie in one dense
// row-major run. The cast is skipped when the type already matches.
arrays::Array contiguousAs(const arrays::Array& a, arrays::Dtype dtype) {
  return arrays::contiguous(a.dtype() == dtype ? a : a.astype(dtype));
}

// Indices of one packed row looked up in the codebook; the width is a
// constant here so the shifts and word positions are cheap.
template <int Bits>
void decodeCodes(const std::uint32_t* row, std::int64_t dim, const float* codebook, float* out) {
  // Keeps the low Bits bits of a word: 3 bits give (1 << 3) - 1 = 7.
  constexpr std::uint32_t mask = (1u << Bits) - 1;
  // Widths that divide 32 fill a word exactly, 16 codes at 2 bits or 8 at 4 bits, so a whole word
  // can be consumed by repeated shifts. At 3 bits, 32 % 3 = 2 rules this out and each code is
  // fetched on its own.
  if constexpr (32 % Bits == 0) {
    std::int64_t d = 0;
    for (std::int64_t w = 0; d < dim; ++w) {
      std::uint32_t word = row[w];
      // Codes are taken from the lowest bits upwards. The test on d ends the row inside a partly
      // used word: dim = 20 at 4 bits reads 8 + 8 + 4 codes and ignores the upper half of the
      // third word.
      for (int j = 0; j < 32 / Bits && d < dim; ++j, ++d) {
        out[d] = codebook[word & mask];
        word >>= Bits;
      }
    }
  } else {
    for (std::int64_t d = 0; d < dim; ++d) out[d] = codebook[unpackTurboCode(row, d, Bits)];
  }
}

// Turns the run-time width into a template argument once per row, not once per code. Widths
// without a case still decode, through the slower general lookup.
void decodeCodes(const std::uint32_t* row, std::int64_t dim, std::int64_t bits, const float* codebook, float* out) {
  switch (bits) {
    case 2: return decodeCodes<2>(row, dim, codebook, out);
    case 3: return decodeCodes<3>(row, dim, codebook, out);
    case 4: return decodeCodes<4>(row, dim, codebook, out);
    default:
      for (std::int64_t d = 0; d < dim; ++d) out[d] = codebook[unpackTurboCode(row, d, bits)];
  }
}

// Eight running sums, so the products can run as one vector.
inline float dot(const float* a, const float* b, std::int64_t n) {
  float acc[8] = {};
  std::int64_t d = 0;
  for (; d + 8 <= n; d += 8)
    for (int j = 0; j < 8; ++j) acc[j] += a[d + j] * b[d + j];
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  // Adds the products left after the last full group of eight: n = 20 takes two rounds of eight
  // above and four single steps here.
  for (; d < n; ++d) sum += a[d] * b[d];
  return sum;
}

// Coded rows [kvRows, T, width] with their norms [kvRows, T].
struct CodedRows {
  // These own the memory that packed and norms point into, so they must live as long as the
  // pointers. They are also declared first because members are initialised in declaration order
  // and the pointers are taken from them.
  arrays::Array packedArray, normArray;
  std::vector<float> codebook;
  const std::uint32_t* packed;
  const float* norms;
  // width counts 32-bit words per coded vector. The two row counts are kept apart because the
  // packed store and the norm store may have different capacities.
  std::int64_t width, bits, packedRows, normRows;

  // The position counts of the arrays are their row strides (a store may
  // hold more positions than are read).
  CodedRows(const arrays::Array& p, const arrays::Array& n, const arrays::Array& c, std::int64_t b, std::int64_t dim)
      : packedArray(contiguousAs(p, arrays::Dtype::UInt32)),
        normArray(contiguousAs(n, arrays::Dtype::Float32)),
        codebook(c.toVector<float>()),
        packed(packedArray.data<std::uint32_t>()),
        norms(normArray.data<float>()),
        width(turboPackedWidth(dim, b)),
        bits(b),
        packedRows(p.dim(1)),
        normRows(n.dim(1)) {}

  // Writes codebook[i_d] for every coordinate; returns the norm.
  float decode(std::int64_t kvRow, std::int64_t t, std::int64_t dim, float* out) const {
    // With packedRows = 256, key/value row 2 and position 5 start at word (2 * 256 + 5) * width =
    // 517 * width. The coordinates are written without the norm; the caller multiplies by the
    // returned value, which costs one product per score instead of one per coordinate.
    decodeCodes(packed + (kvRow * packedRows + t) * width, dim, bits, codebook.data(), out);
    return norms[kvRow * normRows + t];
  }
};

// Key readers share one call form: fill dim floats at k and return the factor for the finished dot
// product. This one only refers to its CodedRows, which must therefore outlive it.
struct CodedKeys {
  const CodedRows& rows;
  float operator()(std::int64_t kvRow, std::int64_t t, std::int64_t dim, float* k) const {
    return rows.decode(kvRow, t, dim, k);
  }
};

struct RawKeys {
  arrays::Array array;
  // Stored positions per key/value row, used as the row stride. It can be larger than the number
  // of positions read, so it must not be replaced by the token count.
  std::int64_t rowsPerHead;
  float operator()(std::int64_t kvRow, std::int64_t t, std::int64_t dim, float* k) const {
    const std::int64_t at = (kvRow * rowsPerHead + t) * dim;
    // Half-width types are widened one vector at a time, so the key store is never converted to
    // float32 as a whole.
    switch (array.dtype()) {
      case arrays::Dtype::Float16:
        arrays::float16ToFloat(reinterpret_cast<const std::uint16_t*>(array.data<arrays::Float16>()) + at, k,
                               static_cast<std::size_t>(dim));
        break;
      case arrays::Dtype::BFloat16: {
        // bfloat16 is the upper half of a float32.
        const auto* src = array.data<arrays::BFloat16>() + at;
        for (std::int64_t d = 0; d < dim; ++d) {
          // Shifting into the upper half leaves the low mantissa bits zero, so the widening is
          // exact: 0x3F80 becomes 0x3F800000, which is 1.0f. The memcpy reinterprets the bits
          // without breaking aliasing rules.
          const std::uint32_t bits = static_cast<std::uint32_t>(src[d].bits) << 16;
          std::memcpy(&k[d], &bits, sizeof(float));
        }
        break;
      }
      // Assumes float32. turboRawKeyDecodeAttention casts every type without a case above to
      // float32 before it builds this reader.
      default: std::memcpy(k, array.data<float>() + at, static_cast<std::size_t>(dim) * sizeof(float));
    }
    // Raw keys still carry their own length, so the score needs no further factor.
    return 1.0f;
  }
};

// Reads keys stored as 8-bit codes, four to a word with the lowest byte first, where each run of
// `group` coordinates shares a scale and a bias. With group = 32, coordinate 37 uses scale 1 and
// byte 1 of word 9, that is a shift by 8. dim must be a multiple of 4 and of group, as the strides
// and the loop count use whole divisions.
struct AffineKeys {
  arrays::Array words, scales, biases;
  std::int64_t group;
  float operator()(std::int64_t kvRow, std::int64_t t, std::int64_t dim, float* k) const {
    const std::uint32_t* w = words.data<std::uint32_t>() + (kvRow * words.dim(1) + t) * (dim / 4);
    const float* s = scales.data<float>() + (kvRow * scales.dim(1) + t) * (dim / group);
    const float* b = biases.data<float>() + (kvRow * biases.dim(1) + t) * (dim / group);
    for (std::int64_t g = 0; g < dim / group; ++g) {
      const float scale = s[g], bias = b[g];
      for (std::int64_t d = g * group; d < (g + 1) * group; ++d)
        k[d] = scale * static_cast<float>((w[d >> 2] >> ((d & 3) * 8)) & 0xFFu) + bias;
    }
    return 1.0f;
  }
};

// Flat row-major tables with slot = row * blocks + block. m and l hold one float per slot, o holds
// dim floats per slot.
struct Partials {
  std::vector<float> o, m, l;
  std::int64_t blocks;
};

// Pass 1: for every (key/value row, block) the softmax partials of the
// block's positions for each query row of that key/value row: the block's
// maximum score m, the sum l of exp(score − m) and the weighted sum o of the
// values. With a query offset, row r sees positions up to
// queryOffset + r mod L; a block a row cannot see keeps m = −inf, l = 0.
// Each position's key and value are decoded once for all rows.
template <class Keys>
Partials flashPass1(const std::vector<float>& q, std::int64_t rows, std::int64_t dim, std::int64_t queryLength,
                    std::int64_t repeat, std::int64_t tokens, std::int64_t blockSize,
                    std::optional<std::int64_t> queryOffset, const Keys& keys, const CodedRows& values) {
  Partials out;
  // Rounds up, so 130 tokens in blocks of 64 make 3 blocks of 64, 64 and 2 positions. Without
  // tokens there are no blocks, and the merge then yields rows of zeros.
  out.blocks = tokens <= 0 ? 0 : (tokens + blockSize - 1) / blockSize;
  out.o.assign(static_cast<std::size_t>(rows * out.blocks * dim), 0.0f);
  out.m.assign(static_cast<std::size_t>(rows * out.blocks), kNegativeInfinity);
  out.l.assign(static_cast<std::size_t>(rows * out.blocks), 0.0f);
  // Number of consecutive query rows that share one key/value row. With repeat = 4 and L = 2 it is
  // 8, so query row 13 belongs to key/value row 1 as its row 5.
  const std::int64_t groupRows = repeat * queryLength;
  // Also keeps the division below from dividing by zero.
  if (groupRows <= 0 || out.blocks == 0) return out;
  const std::int64_t kvRows = rows / groupRows;
  const auto items = static_cast<std::size_t>(kvRows * out.blocks);
  // Scratch for the longest block, capped at the token count so that a large block size does not
  // allocate unused space.
  const auto span = static_cast<std::size_t>(std::min(blockSize, tokens));
  // One work item is a (key/value row, block) pair. Its slots belong to the query rows of that
  // key/value row at that block only, so no two items write the same slot. The scratch vectors are
  // made once per range and reused by its items.
  arrays::kernels::parallelFor(items, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> k(span * static_cast<std::size_t>(dim)), v(span * static_cast<std::size_t>(dim));
    std::vector<float> keyScale(span), valueNorm(span), scores(span);
    std::vector<std::int64_t> stop(static_cast<std::size_t>(groupRows));
    for (std::size_t item = begin; item < end; ++item) {
      const std::int64_t g = static_cast<std::int64_t>(item) / out.blocks;
      const std::int64_t z = static_cast<std::int64_t>(item) % out.blocks;
      const std::int64_t first = z * blockSize, last = std::min(tokens, first + blockSize);
      // Starting at the block's first position makes the decode loop empty when no row can see the
      // block.
      std::int64_t furthest = first;
      for (std::int64_t i = 0; i < groupRows; ++i) {
        const std::int64_t r = g * groupRows + i;
        // Row r carries query position r mod L. With an offset of 10 and L = 4, row 6 is query
        // position 2 and sees 10 + 2 + 1 = 13 positions, 0 to 12.
        const std::int64_t visible = queryOffset ? *queryOffset + r % queryLength + 1 : tokens;
        // Can fall below first when the block lies wholly after the visible range; the count below
        // is then negative and the row is skipped.
        stop[i] = std::min(last, visible);
        furthest = std::max(furthest, stop[i]);
      }
      // Decodes only as far as the furthest-seeing row needs. Rows that see less read a prefix of
      // the same scratch.
      for (std::int64_t t = first; t < furthest; ++t) {
        const std::size_t j = static_cast<std::size_t>(t - first);
        keyScale[j] = keys(g, t, dim, k.data() + j * dim);
        valueNorm[j] = values.decode(g, t, dim, v.data() + j * dim);
      }
      for (std::int64_t i = 0; i < groupRows; ++i) {
        const std::int64_t count = stop[i] - first;
        // The slot keeps its initial m and l, which is how the merge recognises a block without
        // weight.
        if (count <= 0) continue;
        const std::int64_t r = g * groupRows + i;
        const float* qr = q.data() + r * dim;
        float m = kNegativeInfinity;
        for (std::int64_t j = 0; j < count; ++j) {
          scores[j] = dot(qr, k.data() + j * dim, dim) * keyScale[j];
          m = std::max(m, scores[j]);
        }
        const std::size_t slot = static_cast<std::size_t>(r * out.blocks + z);
        float* o = out.o.data() + slot * static_cast<std::size_t>(dim);
        float l = 0.0f;
        for (std::int64_t j = 0; j < count; ++j) {
          // Subtracting the block maximum keeps every exponent at or below 0, so exp cannot
          // overflow for finite scores and the largest score weighs exactly 1. Scores 100 and 98
          // give weights 1 and about 0.135, hence l of about 1.135.
          const float weight = std::exp(scores[j] - m);
          l += weight;
          // The value's norm goes into the weighted sum but not into l, as the softmax denominator
          // must hold plain weights.
          const float scaled = weight * valueNorm[j];
          const float* vj = v.data() + j * dim;
          for (std::int64_t d = 0; d < dim; ++d) o[d] += scaled * vj[d];
        }
        out.m[slot] = m;
        out.l[slot] = l;
      }
    }
  });
  return out;
}

// Pass 2 on host vectors: merge the blocks of every row, normalise, rotate.
arrays::Array mergeBlocks(const float* o, const float* m, const float* l, std::int64_t dim, std::int64_t blocks,
                          std::int64_t rows, const std::optional<arrays::Array>& rotation) {
  std::vector<float> pi;
  // An empty pi stands for no rotation in the branch below.
  if (rotation) pi = rotation->toVector<float>();
  auto result = arrays::Array::empty({rows, dim}, arrays::Dtype::Float32);
  float* out = result.mutableData<float>();
  arrays::kernels::parallelFor(static_cast<std::size_t>(rows), 4, [&](std::size_t begin, std::size_t end) {
    std::vector<float> acc(static_cast<std::size_t>(dim));
    for (std::size_t r = begin; r < end; ++r) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      // With a maximum of minus infinity, the first block that has weight gets alpha = exp(-inf) =
      // 0 and beta = 1, so it is taken over unchanged.
      float maximum = kNegativeInfinity, sum = 0.0f;
      for (std::int64_t b = 0; b < blocks; ++b) {
        const std::size_t slot = r * static_cast<std::size_t>(blocks) + static_cast<std::size_t>(b);
        // More than a shortcut: an unseen block has m = -inf, and with maximum still at -inf the
        // subtraction below would give NaN and spoil the whole row.
        if (l[slot] == 0.0f) continue;
        const float next = std::max(maximum, m[slot]);
        // Brings both sides to the larger maximum, so neither factor exceeds 1. With a maximum of
        // 5 so far and a block maximum of 7, alpha is exp(-2), about 0.135, and beta is 1.
        const float alpha = std::exp(maximum - next), beta = std::exp(m[slot] - next);
        const float* ob = o + slot * static_cast<std::size_t>(dim);
        for (std::int64_t d = 0; d < dim; ++d) acc[d] = acc[d] * alpha + ob[d] * beta;
        sum = sum * alpha + l[slot] * beta;
        maximum = next;
      }
      // A row that saw nothing has sum 0 and becomes zeros instead of a division by zero.
      const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
      float* row = out + r * static_cast<std::size_t>(dim);
      if (pi.empty()) {
        for (std::int64_t d = 0; d < dim; ++d) row[d] = acc[d] * inv;
      } else {
        for (std::int64_t d = 0; d < dim; ++d) acc[d] *= inv;
        std::fill(row, row + dim, 0.0f);
        // Row vector times matrix, row[d] = sum over j of acc[j] * pi[j][d]. Going through pi row
        // by row reads memory in order, but it accumulates into row, which is why row is cleared
        // first.
        for (std::int64_t j = 0; j < dim; ++j) {
          const float* pj = pi.data() + j * dim;
          for (std::int64_t d = 0; d < dim; ++d) row[d] += acc[j] * pj[d];
        }
      }
    }
  });
  return result;
}

arrays::Array runFlash(const Partials& p, std::int64_t dim, std::int64_t rows,
                       const std::optional<arrays::Array>& rotation) {
  return mergeBlocks(p.o.data(), p.m.data(), p.l.data(), dim, p.blocks, rows, rotation);
}

}  // namespace

arrays::Array turboFlashAttention(const arrays::Array& queries, const arrays::Array& keyPacked,
                                  const arrays::Array& keyNorms, const arrays::Array& keyCodebook,
                                  const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                  const arrays::Array& valueCodebook, std::int64_t tokenCount, std::int64_t repeatCount,
                                  std::int64_t keyBits, std::int64_t valueBits, std::int64_t dim,
                                  const std::optional<arrays::Array>& valueRotation, const TurboFlashOptions& options) {
  const auto q = queries.toVector<float>();
  const std::int64_t rows = queries.dim(0);
  // A given block size rules out the single block. singlePass = true lifts only the 128-token
  // limit; the limits on dim and on both bit widths still apply. By default 100 tokens make one
  // block of 100, while 129 tokens fall back to blocks of 64, 64 and 1.
  const bool single = !options.blockSize && tokenCount >= 1 && dim >= 1 && dim <= 256 && keyBits >= 2 && keyBits <= 4 &&
                      valueBits >= 2 && valueBits <= 4 && options.singlePass.value_or(tokenCount <= 128);
  const std::int64_t blockSize = single ? std::max<std::int64_t>(tokenCount, 1) : options.blockSize.value_or(64);
  CodedRows keys(keyPacked, keyNorms, keyCodebook, keyBits, dim);
  CodedRows values(valuePacked, valueNorms, valueCodebook, valueBits, dim);
  // A query length of 1 and no query offset let each row see all tokenCount positions.
  auto partials =
      flashPass1(q, rows, dim, 1, repeatCount, tokenCount, blockSize, std::nullopt, CodedKeys{keys}, values);
  return runFlash(partials, dim, rows, valueRotation);
}

arrays::Array turboFlashAttentionCausal(const arrays::Array& queries, const arrays::Array& keyPacked,
                                        const arrays::Array& keyNorms, const arrays::Array& keyCodebook,
                                        const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                        const arrays::Array& valueCodebook, std::int64_t tokenCount,
                                        std::int64_t repeatCount, std::int64_t keyBits, std::int64_t valueBits,
                                        std::int64_t dim, std::int64_t queryLength, std::int64_t queryOffset,
                                        const std::optional<arrays::Array>& valueRotation,
                                        std::optional<std::int64_t> blockSize) {
  const auto q = queries.toVector<float>();
  const std::int64_t rows = queries.dim(0);
  CodedRows keys(keyPacked, keyNorms, keyCodebook, keyBits, dim);
  CodedRows values(valuePacked, valueNorms, valueCodebook, valueBits, dim);
  // There is no single-block choice here: without a block size, 100 tokens are split into 64 and
  // 36. The row count should be a multiple of repeatCount * queryLength, since pass 1 derives the
  // number of key/value rows by dividing by it.
  auto partials = flashPass1(q, rows, dim, queryLength, repeatCount, tokenCount, blockSize.value_or(64), queryOffset,
                             CodedKeys{keys}, values);
  return runFlash(partials, dim, rows, valueRotation);
}

arrays::Array turboFlashPass2(const arrays::Array& oPartials, const arrays::Array& mPartials,
                              const arrays::Array& lPartials, std::int64_t dim, std::int64_t numBlocks,
                              std::int64_t numQueries, const std::optional<arrays::Array>& valueRotation) {
  // The partials are read as dense tables with slot = query * numBlocks + block, the same layout
  // pass 1 writes, so both routes share one merge.
  const auto o = oPartials.toVector<float>(), m = mPartials.toVector<float>(), l = lPartials.toVector<float>();
  return mergeBlocks(o.data(), m.data(), l.data(), dim, numBlocks, numQueries, valueRotation);
}

arrays::Array turboRawKeyDecodeAttention(const arrays::Array& queries, const arrays::Array& rawKeys,
                                         const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                         const arrays::Array& valueCodebook, std::int64_t valueBits,
                                         std::int64_t tokenCount, std::int64_t repeatCount,
                                         const arrays::Array& valueRotation) {
  const std::int64_t dim = queries.dim(-1), rows = queries.dim(0);
  const auto dtype = rawKeys.dtype();
  // Types that RawKeys can widen itself keep their storage; anything else is cast to float32 up
  // front.
  const bool native =
      dtype == arrays::Dtype::Float32 || dtype == arrays::Dtype::Float16 || dtype == arrays::Dtype::BFloat16;
  RawKeys keys{contiguousAs(rawKeys, native ? dtype : arrays::Dtype::Float32), rawKeys.dim(1)};
  CodedRows values(valuePacked, valueNorms, valueCodebook, valueBits, dim);
  auto partials =
      flashPass1(queries.toVector<float>(), rows, dim, 1, repeatCount, tokenCount, 64, std::nullopt, keys, values);
  return runFlash(partials, dim, rows, valueRotation);
}

arrays::Array turboAffineKeyDecodeAttention(const arrays::Array& queries, const arrays::Array& keyWords,
                                            const arrays::Array& keyScales, const arrays::Array& keyBiases,
                                            std::int64_t groupSize, const arrays::Array& valuePacked,
                                            const arrays::Array& valueNorms, const arrays::Array& valueCodebook,
                                            std::int64_t valueBits, std::int64_t tokenCount, std::int64_t repeatCount,
                                            const arrays::Array& valueRotation) {
  const std::int64_t dim = queries.dim(-1), rows = queries.dim(0);
  // Words, scales and biases are each indexed with their own position count, so their capacities
  // may differ.
  AffineKeys keys{contiguousAs(keyWords, arrays::Dtype::UInt32), contiguousAs(keyScales, arrays::Dtype::Float32),
                  contiguousAs(keyBiases, arrays::Dtype::Float32), groupSize};
  CodedRows values(valuePacked, valueNorms, valueCodebook, valueBits, dim);
  auto partials =
      flashPass1(queries.toVector<float>(), rows, dim, 1, repeatCount, tokenCount, 64, std::nullopt, keys, values);
  return runFlash(partials, dim, rows, valueRotation);
}

arrays::Array turboCodedScores(const arrays::Array& queries, const arrays::Array& packed, const arrays::Array& norms,
                               const arrays::Array& codebook, std::int64_t bits, std::int64_t tokenCount,
                               std::int64_t repeatCount, std::int64_t queryLength) {
  const std::int64_t dim = queries.dim(-1), rows = queries.dim(0);
  const auto q = queries.toVector<float>();
  CodedRows keys(packed, norms, codebook, bits, dim);
  auto result = arrays::Array::empty({rows, tokenCount}, arrays::Dtype::Float32);
  float* out = result.mutableData<float>();
  // Each range has its own key scratch and writes only its own output rows. Keys are decoded again
  // for every query row, unlike in pass 1, where rows of one head share them.
  arrays::kernels::parallelFor(static_cast<std::size_t>(rows), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> k(static_cast<std::size_t>(dim));
    for (std::size_t r = begin; r < end; ++r) {
      // Maps a query row to its key/value row: with queryLength = 2 and repeatCount = 4, row 13
      // gives 13 / 2 = 6, then 6 / 4 = 1.
      const std::int64_t g = (static_cast<std::int64_t>(r) / queryLength) / repeatCount;
      const float* qr = q.data() + r * static_cast<std::size_t>(dim);
      for (std::int64_t t = 0; t < tokenCount; ++t) {
        const float norm = keys.decode(g, t, dim, k.data());
        // The output stride is tokenCount, while the key store is stepped by its own capacity
        // inside decode. These are scores before any softmax.
        out[r * static_cast<std::size_t>(tokenCount) + static_cast<std::size_t>(t)] = dot(qr, k.data(), dim) * norm;
      }
    }
  });
  return result;
}

arrays::Array turboCodedValues(const arrays::Array& weights, const arrays::Array& packed, const arrays::Array& norms,
                               const arrays::Array& codebook, std::int64_t bits, std::int64_t dim,
                               std::int64_t tokenCount, std::int64_t repeatCount, std::int64_t queryLength) {
  const std::int64_t rows = weights.dim(0);
  const auto w = weights.toVector<float>();
  CodedRows values(packed, norms, codebook, bits, dim);
  auto result = arrays::Array::empty({rows, dim}, arrays::Dtype::Float32);
  float* out = result.mutableData<float>();
  arrays::kernels::parallelFor(static_cast<std::size_t>(rows), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> v(static_cast<std::size_t>(dim));
    for (std::size_t r = begin; r < end; ++r) {
      const std::int64_t g = (static_cast<std::int64_t>(r) / queryLength) / repeatCount;
      float* row = out + r * static_cast<std::size_t>(dim);
      std::fill(row, row + dim, 0.0f);
      for (std::int64_t t = 0; t < tokenCount; ++t) {
        // The weights are stepped by tokenCount, so their second axis must be exactly that long,
        // even if the value store holds more positions.
        const float weight = w[r * static_cast<std::size_t>(tokenCount) + static_cast<std::size_t>(t)];
        // Tested before decoding, so a negligible position costs no unpacking. The comparison
        // drops negative weights too, so it suits non-negative weights such as softmax output. The
        // remaining weights are not rescaled.
        if (weight < 1e-6f) continue;
        const float norm = values.decode(g, t, dim, v.data());
        for (std::int64_t d = 0; d < dim; ++d) row[d] += weight * norm * v[d];
      }
    }
  });
  return result;
}

}  // namespace LMCommon
