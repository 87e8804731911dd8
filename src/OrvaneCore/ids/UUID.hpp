// A universally unique identifier: sixteen bytes, read and written in the
// canonical 8-4-4-4-12 hexadecimal form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvaneCore/coding/JSONCoding.hpp"

namespace OrvaneCore {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() = default;  // all zero
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A new random (version 4) identifier.
  static UUID random();
  // The canonical 36-character form, hexadecimal digits of either case.
  static std::optional<UUID> parse(std::string_view text);
  // Upper case: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;
  // The same in lower case, as files named after an identifier are.
  std::string lowercaseString() const;

  const Bytes& bytes() const { return bytes_; }
  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

// In JSON an identifier is its upper-case text; reading accepts either case.
JSON toJSON(const UUID& id, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, UUID& id);

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::UUID> {
  std::size_t operator()(const OrvaneCore::UUID& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
