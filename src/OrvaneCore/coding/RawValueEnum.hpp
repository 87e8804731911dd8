// Enumerations that are written as fixed texts (their raw values): the table
// of cases and texts, lookup in both directions, and the JSON string form.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvaneCore/coding/JSONCoding.hpp"

namespace OrvaneCore {

// Specialised for each such enumeration:
//   static constexpr std::string_view typeName;
//   static constexpr std::array<std::pair<E, std::string_view>, N> table;
template <class E>
struct RawValues;

template <class E>
concept RawValueEnum = requires {
  RawValues<E>::table;
  RawValues<E>::typeName;
};

template <RawValueEnum E>
constexpr std::string_view rawValue(E e) {
  for (const auto& [c, text] : RawValues<E>::table)
    if (c == e) return text;
  return {};
}

// The case whose text equals `text` exactly (letter case counts), or nothing.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [c, t] : RawValues<E>::table)
    if (t == text) return c;
  return std::nullopt;
}

// Reads a JSON string holding one of the texts; any other value fails.
template <RawValueEnum E, class J>
E decodeRawValue(const J& j) {
  if (!j.is_string())
    throw DecodingError::typeMismatch("Expected to decode " + std::string(RawValues<E>::typeName) + " from a string.");
  const auto& text = j.template get_ref<const typename J::string_t&>();
  if (auto e = fromRawValue<E>(text)) return *e;
  throw DecodingError::dataCorrupted("Cannot initialize " + std::string(RawValues<E>::typeName) +
                                     " from invalid String value " + text);
}

}  // namespace OrvaneCore
