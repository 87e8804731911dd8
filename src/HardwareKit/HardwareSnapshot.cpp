/*
 * Gives the snapshot value its behaviour: picking a bandwidth figure, building a synthetic
 * machine, and converting to and from JSON and to a hash. toJSON and fromJSON have to agree on the
 * key names, and the hash covers the same fields that the defaulted equality compares. A new field
 * therefore has to be added in all three places.
 */
#include <HardwareKit/HardwareSnapshot.hpp>

#include <HardwareKit/BandwidthTable.hpp>
#include <HardwareKit/HardwareProbe.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace HardwareKit {

// With a chip set, the table's answer is returned as it is and measuredBandwidthGBps is not
// consulted, even when both are present.
std::optional<double> HardwareSnapshot::bandwidthGBps() const {
  if (chip) return BandwidthTable::shared().gbps(*chip, gpuCores);
  return measuredBandwidthGBps;
}

HardwareSnapshot HardwareSnapshot::reference(std::int64_t memoryGB, std::optional<ChipFamily> chip,
                                             std::optional<std::int64_t> gpuCores) {
  constexpr std::uint64_t gib = OrvaneCore::ByteSize::gib;
  // The clamp comes before the cast, because a negative count would wrap to a huge unsigned one:
  // -1 has to become 0, not 2^64 - 1.
  const std::uint64_t gigabytes = memoryGB < 0 ? 0 : static_cast<std::uint64_t>(memoryGB);
  // Dividing the limit finds the overflow before the multiplication can wrap. With 2^30 bytes to
  // the GiB, counts up to 2^34 - 1 multiply exactly and 2^34 saturates to UINT64_MAX.
  const std::uint64_t bytes = gigabytes > UINT64_MAX / gib ? UINT64_MAX : gigabytes * gib;
  // measuredBandwidthGBps stays empty here, so a reference machine built without a chip has no
  // bandwidth at all.
  HardwareSnapshot s;
  s.chipName = chip ? "Apple " + chip->shortName() : "Unknown";
  s.chip = chip;
  s.performanceCores = 4;
  s.efficiencyCores = 4;
  s.gpuCores = gpuCores;
  s.physicalMemoryBytes = bytes;
  s.gpuWorkingSetBytes = HardwareProbe::fallbackWorkingSet(bytes);
  s.workingSetIsFallback = false;
  s.freeMemoryBytes = bytes / 2;
  s.freeDiskBytes = 500'000'000'000ull;
  s.isAppleSilicon = true;
  s.osVersion = "14.0";
  return s;
}

OrvaneCore::JSON toJSON(const HardwareSnapshot& s, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON o = OrvaneCore::JSON::object();
  e.put(o, "chipName", s.chipName);
  e.put(o, "chip", s.chip);
  e.put(o, "performanceCores", s.performanceCores);
  e.put(o, "efficiencyCores", s.efficiencyCores);
  e.put(o, "gpuCores", s.gpuCores);
  e.put(o, "physicalMemoryBytes", s.physicalMemoryBytes);
  e.put(o, "gpuWorkingSetBytes", s.gpuWorkingSetBytes);
  e.put(o, "workingSetIsFallback", s.workingSetIsFallback);
  e.put(o, "freeMemoryBytes", s.freeMemoryBytes);
  e.put(o, "freeDiskBytes", s.freeDiskBytes);
  e.put(o, "isAppleSilicon", s.isAppleSilicon);
  e.put(o, "osVersion", s.osVersion);
  e.put(o, "measuredBandwidthGBps", s.measuredBandwidthGBps);
  return o;
}

void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, HardwareSnapshot& s) {
  // Decoding fills a local that is moved out at the very end, so an exception from any field
  // leaves the caller's snapshot as it was.
  HardwareSnapshot r;
  r.chipName = d.field<std::string>(j, "chipName");
  r.chip = d.optionalField<ChipFamily>(j, "chip");
  r.performanceCores = d.field<std::int64_t>(j, "performanceCores");
  r.efficiencyCores = d.field<std::int64_t>(j, "efficiencyCores");
  r.gpuCores = d.optionalField<std::int64_t>(j, "gpuCores");
  r.physicalMemoryBytes = d.field<std::uint64_t>(j, "physicalMemoryBytes");
  r.gpuWorkingSetBytes = d.field<std::uint64_t>(j, "gpuWorkingSetBytes");
  r.workingSetIsFallback = d.field<bool>(j, "workingSetIsFallback");
  r.freeMemoryBytes = d.field<std::uint64_t>(j, "freeMemoryBytes");
  r.freeDiskBytes = d.optionalField<std::uint64_t>(j, "freeDiskBytes");
  r.isAppleSilicon = d.field<bool>(j, "isAppleSilicon");
  r.osVersion = d.field<std::string>(j, "osVersion");
  r.measuredBandwidthGBps = d.optionalField<double>(j, "measuredBandwidthGBps");
  s = std::move(r);
}

}  // namespace HardwareKit

std::size_t std::hash<HardwareKit::HardwareSnapshot>::operator()(
    const HardwareKit::HardwareSnapshot& s) const noexcept {
  // The chip is hashed by its own std::hash and passed on as an optional number, so an absent chip
  // stays absent instead of posing as some hash value.
  const std::optional<std::size_t> chip =
      s.chip ? std::optional(std::hash<HardwareKit::ChipFamily>{}(*s.chip)) : std::nullopt;
  return OrvaneCore::hashFields(s.chipName, chip, s.performanceCores, s.efficiencyCores, s.gpuCores,
                                s.physicalMemoryBytes, s.gpuWorkingSetBytes, s.workingSetIsFallback, s.freeMemoryBytes,
                                s.freeDiskBytes, s.isAppleSilicon, s.osVersion, s.measuredBandwidthGBps);
}
