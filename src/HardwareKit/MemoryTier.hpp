// The memory size classes (8 GB to 128 GB and more) by which the catalogue
// recommends models. A tier's text ("8" ... "96", "128+") keys the
// catalogue's per-tier data; its JSON form is the number of gigabytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <OrvaneCore/coding/JSONCoding.hpp>

namespace HardwareKit {

enum class MemoryTier : std::int64_t {
  gb8 = 8,
  gb16 = 16,
  gb24 = 24,
  gb32 = 32,
  gb48 = 48,
  gb64 = 64,
  gb96 = 96,
  gb128 = 128
};

inline constexpr std::array<MemoryTier, 8> allMemoryTiers{MemoryTier::gb8,  MemoryTier::gb16, MemoryTier::gb24,
                                                          MemoryTier::gb32, MemoryTier::gb48, MemoryTier::gb64,
                                                          MemoryTier::gb96, MemoryTier::gb128};

// The tier of a memory size: the largest whose gigabytes are at most the
// size in GiB plus 0.01 (so 16 GiB less a few MiB of firmware reservation is
// still 16); below 8, `gb8`.
MemoryTier memoryTier(std::uint64_t bytes);
// Exactly the eight raw values; anything else gives nothing.
std::optional<MemoryTier> memoryTierFromRawValue(std::int64_t gigabytes);
constexpr std::int64_t rawValue(MemoryTier tier) { return static_cast<std::int64_t>(tier); }
// "16", "128+".
std::string description(MemoryTier tier);

OrvaneCore::JSON toJSON(const MemoryTier& tier, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, MemoryTier& tier);

}  // namespace HardwareKit
