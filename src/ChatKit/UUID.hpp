// A universally unique identifier as the chat records hold it: sixteen bytes,
// written in the canonical 8-4-4-4-12 hexadecimal form, upper case in the
// database and in every JSON form of a record.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sql/Value.hpp>

namespace ChatKit {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero).
  UUID() = default;
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A new random (version 4) identifier.
  static UUID random();
  // Reads the canonical 36-character form with hexadecimal digits of either
  // case; anything else gives nothing.
  static std::optional<UUID> parse(std::string_view text);

  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
  std::string uuidString() const;
  // The same in lower case, as attachment files on disk are named.
  std::string lowercaseString() const;

  const Bytes& bytes() const noexcept { return bytes_; }

  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::UUID> {
  std::size_t operator()(const ChatKit::UUID& id) const noexcept;
};

// Identifiers are bound and read as their upper-case text; a column whose text
// is not an identifier fails the read.
template <>
struct sql::ValueTraits<ChatKit::UUID> {
  static sql::Value toValue(const ChatKit::UUID& id) { return id.uuidString(); }
  static ChatKit::UUID fromValue(const sql::Value& v) {
    auto id = ChatKit::UUID::parse(ValueTraits<std::string>::fromValue(v));
    if (!id) throw sql::DecodeError("text is not a UUID");
    return *id;
  }
};
