// Software prefetching for kernels that read a block of R matrix rows as R
// interleaved streams. Such streams are often too short (a few KiB each) for
// the hardware prefetcher to catch up on, and each block starts R new ones.
// Each stream asks for the line `perRow` bytes ahead of itself
// (kPrefetchBytes over all R), going on into the same row of the next block
// when its row ends first: rows are `pitch` bytes apart and `span` bytes of
// each are read, so from offset o the jump is perRow while o + perRow stays
// in the span, else R · pitch - (span - perRow). Spans shorter than perRow
// jump whole blocks. Prefetching past the end of the matrix is harmless.
#pragma once

#include <cstddef>

namespace arrays::kernels {

constexpr std::size_t kPrefetchBytes = 8192;

struct Prefetch {
  std::size_t near, far, limit;
  Prefetch(int R, std::size_t span, std::size_t pitch) {
    const std::size_t perRow = kPrefetchBytes / std::size_t(R);
    if (perRow >= span) {
      const std::size_t blocks = span == 0 ? 1 : (perRow + span / 2) / span;
      near = far = blocks * std::size_t(R) * pitch;
      limit = span;
    } else {
      near = perRow;
      far = std::size_t(R) * pitch - (span - perRow);
      limit = span - perRow;
    }
  }
  // Distance ahead of byte `offset` of a row.
  std::size_t at(std::size_t offset) const { return offset < limit ? near : far; }
};

inline void prefetchLine(const void* p) { __builtin_prefetch(p, 0, 3); }

}  // namespace arrays::kernels
