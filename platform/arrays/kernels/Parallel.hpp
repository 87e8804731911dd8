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

// Calls fn(begin, end) over [0, n) in chunks of at least `grain` items. Runs
// inline when the range is small or when called from inside a worker.
void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace arrays::kernels
