// Feeds arbitrary bytes to the GGUF header reader: it must return or throw
// GGUFError, never read out of bounds or allocate without limit.
#include <StorageKit/GGUFReader.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto header = StorageKit::GGUFReader::readHeader(std::span(data, size), true);
    for (const auto& [key, value] : header.metadata) {
      (void)value.largestInteger();
      (void)value.arrayCount();
    }
    for (const auto& t : header.tensors) (void)t.elementCount();
  } catch (const StorageKit::GGUFError&) {}
  return 0;
}
