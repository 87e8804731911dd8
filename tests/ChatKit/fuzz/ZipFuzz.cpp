// Feeds arbitrary bytes to the ZIP reader and decodes every entry it lists,
// then reads each by name against a small budget: every failure must be a
// ZipError, never a read outside the buffer, and the budget must only shrink
// by what a successful read returned.
#include <ChatKit/documents/ZipArchive.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ChatKit::ZipArchive;
  try {
    ZipArchive archive(std::span<const std::uint8_t>(data, size));
    std::int64_t budget = 1 << 16;
    for (const auto& e : archive.entries()) {
      try {
        auto bytes = archive.data(e);
        if (static_cast<std::int64_t>(bytes.size()) > e.uncompressedSize) std::abort();
      } catch (const ZipArchive::ZipError&) {}
      (void)archive.entry(e.path);
      const auto before = budget;
      try {
        auto bytes = archive.data(e.path, budget);
        if (budget != before - static_cast<std::int64_t>(bytes.size()) || budget < 0) std::abort();
      } catch (const ZipArchive::ZipError&) {
        if (budget != before) std::abort();
      }
    }
  } catch (const ZipArchive::ZipError&) {}
  return 0;
}
