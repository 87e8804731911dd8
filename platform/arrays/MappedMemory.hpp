// Memory maps of weight files that arrays point into: the kernel pages them
// in and out, so they are counted apart from the buffers of the allocator.
#pragma once

#include <cstddef>

namespace arrays {

// Bytes of the live maps, and the part of them that is in memory now.
std::size_t getMappedMemory();
std::size_t getResidentMappedMemory();

namespace detail {
// A read-only map of a file, from mapping to unmapping.
void noteMapping(const void* base, std::size_t bytes);
void forgetMapping(const void* base);
}  // namespace detail

}  // namespace arrays
