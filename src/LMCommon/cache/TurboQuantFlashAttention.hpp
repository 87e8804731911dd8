// Attention of queries directly over TurboQuant-coded keys and values,
// without rebuilding full-precision keys or values for the whole history.
//
// Query rows q ([S, Dim], S = B × heads × L, row (b × heads + h) × L + l)
// use key/value row (q / L) / repeatCount of the stored [B × kvHeads, C, ...]
// arrays, of which the first T = tokenCount positions of each row are read
// (C >= T: whole cache stores can be passed without cutting them). Queries come already scaled and rotated by the key codec (q · Πₖᵀ,
// times the key calibration scale when there is one), so a score is
// norm × Σ_d q[d] × codebook[i_d]. Values are decoded from their indices in
// the value codec's rotated domain; the inverse value rotation is applied
// once to each output row.
//
// Work is split into blocks of stored positions: pass 1 gives each block's
// softmax partials (its maximum score, the sum of exponentials and the
// weighted value sum), pass 2 merges the blocks with the running-maximum
// rule; short contexts use one block. Each block decodes a stored position
// once for all query rows that share its key/value head.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>

namespace LMCommon {

struct TurboFlashOptions {
  // Positions per block; 64 by default.
  std::optional<std::int64_t> blockSize;
  // Force (true) or refuse (false) the single-block path; by default it is
  // taken for 1 <= T <= 128 with Dim <= 256 and 2 to 4 bits.
  std::optional<bool> singlePass;
};

// One query position per row. Returns [S, Dim] float32, unrotated when a
// value rotation is given, else in the value codec's rotated space.
arrays::Array turboFlashAttention(const arrays::Array& queries, const arrays::Array& keyPacked,
                                  const arrays::Array& keyNorms, const arrays::Array& keyCodebook,
                                  const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                  const arrays::Array& valueCodebook, std::int64_t tokenCount, std::int64_t repeatCount,
                                  std::int64_t keyBits, std::int64_t valueBits, std::int64_t dim,
                                  const std::optional<arrays::Array>& valueRotation,
                                  const TurboFlashOptions& options = {});

// L query positions per head under a causal mask: query l sees stored
// positions 0 ... queryOffset + l.
arrays::Array turboFlashAttentionCausal(const arrays::Array& queries, const arrays::Array& keyPacked,
                                        const arrays::Array& keyNorms, const arrays::Array& keyCodebook,
                                        const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                        const arrays::Array& valueCodebook, std::int64_t tokenCount,
                                        std::int64_t repeatCount, std::int64_t keyBits, std::int64_t valueBits,
                                        std::int64_t dim, std::int64_t queryLength, std::int64_t queryOffset,
                                        const std::optional<arrays::Array>& valueRotation,
                                        std::optional<std::int64_t> blockSize = std::nullopt);

// Merges per-block partial results (outputs [numQueries × numBlocks, Dim],
// running maxima and sums [numQueries, numBlocks]); blocks whose sum is 0 are
// skipped, a row without any weight gives zeros. With a rotation each row is
// multiplied by it.
arrays::Array turboFlashPass2(const arrays::Array& oPartials, const arrays::Array& mPartials,
                              const arrays::Array& lPartials, std::int64_t dim, std::int64_t numBlocks,
                              std::int64_t numQueries, const std::optional<arrays::Array>& valueRotation);

// Single-position attention with raw keys ([B × kvHeads, T, Dim], their own
// float type) or 8-bit affine keys (words [.., T, Dim / 4], scales and biases
// [.., T, Dim / groupSize]) over coded values; queries [S, Dim] already
// scaled. Returns [S, Dim] float32 multiplied by the value rotation.
arrays::Array turboRawKeyDecodeAttention(const arrays::Array& queries, const arrays::Array& rawKeys,
                                         const arrays::Array& valuePacked, const arrays::Array& valueNorms,
                                         const arrays::Array& valueCodebook, std::int64_t valueBits,
                                         std::int64_t tokenCount, std::int64_t repeatCount,
                                         const arrays::Array& valueRotation);
arrays::Array turboAffineKeyDecodeAttention(const arrays::Array& queries, const arrays::Array& keyWords,
                                            const arrays::Array& keyScales, const arrays::Array& keyBiases,
                                            std::int64_t groupSize, const arrays::Array& valuePacked,
                                            const arrays::Array& valueNorms, const arrays::Array& valueCodebook,
                                            std::int64_t valueBits, std::int64_t tokenCount, std::int64_t repeatCount,
                                            const arrays::Array& valueRotation);

// Scores of rotated queries [rows, Dim] against every coded key: [rows, T].
arrays::Array turboCodedScores(const arrays::Array& queries, const arrays::Array& packed, const arrays::Array& norms,
                               const arrays::Array& codebook, std::int64_t bits, std::int64_t tokenCount,
                               std::int64_t repeatCount, std::int64_t queryLength);
// Weights [rows, T] times the decoded values: [rows, Dim] in the rotated
// domain; positions whose weight is below 1e-6 are skipped.
arrays::Array turboCodedValues(const arrays::Array& weights, const arrays::Array& packed, const arrays::Array& norms,
                               const arrays::Array& codebook, std::int64_t bits, std::int64_t dim,
                               std::int64_t tokenCount, std::int64_t repeatCount, std::int64_t queryLength);

}  // namespace LMCommon
