// Feeds arbitrary bytes to the safetensors header checks; every input must
// either parse into entries that lie inside the data or be refused with
// SafetensorsError.
#include <arrays/Safetensors.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    arrays::SafetensorsHeader h = arrays::parseSafetensorsHeader(reinterpret_cast<const std::byte*>(data), size);
    std::uint64_t dataSize = size - 8 - h.headerLength;
    std::uint64_t reach = 0;
    for (const auto& e : h.entries) {
      if (e.begin > e.end || e.end > dataSize) std::abort();
      if (e.begin != e.end) {
        if (e.begin < reach) std::abort();
        reach = e.end;
      }
    }
  } catch (const arrays::SafetensorsError&) {}
  return 0;
}
