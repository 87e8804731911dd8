// Feeds arbitrary bytes to the catalogue decoder and runs the queries on what
// decodes: decoding must succeed or throw DecodingError, never crash, and the
// queries must stay defined on any decoded document.
#include <CatalogKit/Catalogue.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto c = CatalogKit::Catalogue::decode(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
    for (const auto& m : c.models) {
      (void)c.draftModels(m.id);
      for (const auto& v : m.variants) {
        (void)v.totalBytes();
        (void)v.effectiveWeightsBytes();
        (void)c.modelMatchingFile(v.hfRepo, v.hfRepo);
        for (const auto& f : v.files) (void)c.modelMatchingFile(f.path, std::nullopt);
      }
    }
    for (auto tier : HardwareKit::allMemoryTiers)
      for (auto u : CatalogKit::allUseCases) (void)c.beginnerPick(tier, u);
  } catch (const OrvaneCore::DecodingError&) {}
  return 0;
}
