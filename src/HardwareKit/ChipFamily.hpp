// The Apple silicon generation and variant (M3 Pro, M2 Ultra) named by a CPU
// brand string. Linux machines report other brand strings and so have no
// chip family; reference snapshots and stored snapshots of Macs still do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

namespace HardwareKit {

struct ChipFamily {
  enum class Variant { base, pro, max, ultra };

  std::int64_t generation = 1;
  Variant variant = Variant::base;

  // "Apple M3 Pro" gives generation 3, pro; a string that names no chip
  // gives nothing.
  static std::optional<ChipFamily> parse(std::string_view brandString);

  // "M3 Pro", "M1"; also the key of the bandwidth table.
  std::string shortName() const;
  // "Apple M3 Pro".
  std::string description() const;

  bool operator==(const ChipFamily&) const = default;
};

// {"generation": 3, "variant": "Pro"}; both keys required.
OrvaneCore::JSON toJSON(const ChipFamily& chip, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, ChipFamily& chip);

}  // namespace HardwareKit

template <>
struct OrvaneCore::RawValues<HardwareKit::ChipFamily::Variant> {
  using V = HardwareKit::ChipFamily::Variant;
  static constexpr std::string_view typeName = "Variant";
  static constexpr std::array<std::pair<V, std::string_view>, 4> table{{
      {V::base, ""},
      {V::pro, "Pro"},
      {V::max, "Max"},
      {V::ultra, "Ultra"},
  }};
};

template <>
struct std::hash<HardwareKit::ChipFamily> {
  std::size_t operator()(const HardwareKit::ChipFamily& c) const noexcept;
};
