/*
 * Maps byte counts and raw numbers to tiers, and tiers to text and JSON. The lookups walk
 * allMemoryTiers, which must stay in ascending order because memoryTier searches it from the
 * largest down.
 */
#include <HardwareKit/MemoryTier.hpp>

#include <OrvaneCore/text/ByteSize.hpp>

namespace HardwareKit {

MemoryTier memoryTier(std::uint64_t bytes) {
  // 15.995 GiB becomes 16.005 and reaches 16, while 15.9 GiB becomes 15.91 and falls to 8.
  const double x = static_cast<double>(bytes) / static_cast<double>(OrvaneCore::ByteSize::gib) + 0.01;
  for (auto it = allMemoryTiers.rbegin(); it != allMemoryTiers.rend(); ++it)
    if (static_cast<double>(rawValue(*it)) <= x) return *it;
  return MemoryTier::gb8;
}

std::optional<MemoryTier> memoryTierFromRawValue(std::int64_t gigabytes) {
  for (auto tier : allMemoryTiers)
    if (rawValue(tier) == gigabytes) return tier;
  return std::nullopt;
}

std::string description(MemoryTier tier) { return tier == MemoryTier::gb128 ? "128+" : std::to_string(rawValue(tier)); }

OrvaneCore::JSON toJSON(const MemoryTier& tier, const OrvaneCore::JSONEncoder&) { return rawValue(tier); }

void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, MemoryTier& tier) {
  auto gigabytes = decoder.value<std::int64_t>(json);
  auto t = memoryTierFromRawValue(gigabytes);
  // A number such as 12 throws before the assignment, so tier keeps its value.
  if (!t)
    throw OrvaneCore::DecodingError::dataCorrupted("Cannot initialize MemoryTier from invalid Int value " +
                                                   std::to_string(gigabytes));
  tier = *t;
}

}  // namespace HardwareKit
