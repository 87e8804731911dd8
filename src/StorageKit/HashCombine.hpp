// Folding many fields into one hash value, for the value records of this
// module that are used as hash keys.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace StorageKit::detail {

template <class T>
void hashInto(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value) {
  hashInto(seed, value.has_value());
  if (value) hashInto(seed, *value);
}

template <class... T>
std::size_t hashAll(const T&... values) {
  std::size_t seed = 0;
  (hashInto(seed, values), ...);
  return seed;
}

}  // namespace StorageKit::detail
