// Memory of array buffers: counters of active and peak bytes, and a cache of
// freed buffers that later allocations of the same size reuse, bounded by a
// limit that the helper sets at start-up and cleared on request.
#pragma once

#include <cstddef>

namespace arrays {

// Bytes held by live array buffers that this library allocated (memory maps
// of weight files are not counted: the kernel pages them in and out).
std::size_t getActiveMemory();
// Highest value of getActiveMemory() since start or the last reset.
std::size_t getPeakMemory();
void resetPeakMemory();
// Bytes of freed buffers kept for reuse.
std::size_t getCacheMemory();
// Sets the most bytes kept in the cache and returns the previous limit.
// Lowering it frees cached buffers at once.
std::size_t setCacheLimit(std::size_t bytes);
std::size_t getCacheLimit();
void clearCache();

namespace detail {
// 64-byte aligned allocation through the cache; throws std::bad_alloc.
void* allocate(std::size_t bytes);
void release(void* ptr, std::size_t bytes);
}  // namespace detail

}  // namespace arrays
