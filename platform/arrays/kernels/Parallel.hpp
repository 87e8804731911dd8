// Work splitting for the array kernels: one process-wide pool of workers that
// take chunks of a range from an atomic counter. The pool size comes from
// ORVANE_THREADS when set, else the cores this process may run on.
#pragma once

#include <cstddef>
#include <functional>

namespace arrays::kernels {

// Number of threads parallelFor may use (workers plus the calling thread).
std::size_t threadCount();

// Overrides the thread count (tests and benchmarks); 0 restores the default.
void setThreadCount(std::size_t n);

// Calls fn(begin, end) over [0, n), with one thread for every `grain` items
// at most: each takes a part of the range from its front in pieces that
// shrink to half a grain, then pieces of the parts not yet done. Runs inline
// when the range is small or when called from inside a worker.
void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// Splits a product of M activation rows with `rows` weight rows over the
// pool as fn(m0, m1, r0, r1), weight rows in blocks of `align` (the last
// block may be short). Few activation rows (decoding) go with a thread for
// every 96 KiB or so of weights, each piece meeting every activation row; many (a prompt) as
// tiles of activation rows and weight rows that fit in L2 together, so that
// neither is streamed from memory once per weight block. Only the order of
// the work depends on M, never what is computed for an output.
void parallelTiles(std::size_t M, std::size_t rows, std::size_t align, std::size_t activationRowBytes,
                   std::size_t weightRowBytes,
                   const std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>& fn);

}  // namespace arrays::kernels
