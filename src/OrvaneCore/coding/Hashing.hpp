// Hashing of records field by field, in declaration order, so that a record's
// hash agrees with its member-wise equality. Optionals, lists, maps, dates,
// enums and floating-point values are handled here; everything else goes
// through std::hash.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace OrvaneCore {

// Boost-style mixing of one hash into a running seed.
inline void hashCombine(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

namespace detail {
template <class T>
struct HashKind {
  static constexpr int value = 0;
};
template <class T>
struct HashKind<std::optional<T>> {
  static constexpr int value = 1;
};
template <class T, class A>
struct HashKind<std::vector<T, A>> {
  static constexpr int value = 2;
};
template <class K, class V, class C, class A>
struct HashKind<std::map<K, V, C, A>> {
  static constexpr int value = 3;
};
template <class Clock, class D>
struct HashKind<std::chrono::time_point<Clock, D>> {
  static constexpr int value = 4;
};
}  // namespace detail

template <class T>
std::size_t hashOf(const T& v) {
  constexpr int kind = detail::HashKind<T>::value;
  if constexpr (kind == 1) {
    std::size_t seed = v ? 1 : 0;  // an absent value and a present one never share a seed
    if (v) hashCombine(seed, hashOf(*v));
    return seed;
  } else if constexpr (kind == 2) {
    std::size_t seed = v.size();
    for (const auto& e : v) hashCombine(seed, hashOf(e));
    return seed;
  } else if constexpr (kind == 3) {
    std::size_t seed = v.size();
    for (const auto& [key, value] : v) {
      hashCombine(seed, hashOf(key));
      hashCombine(seed, hashOf(value));
    }
    return seed;
  } else if constexpr (kind == 4) {
    return std::hash<typename T::rep>{}(v.time_since_epoch().count());
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::hash<double>{}(v == 0 ? 0.0 : static_cast<double>(v));  // -0.0 == 0.0
  } else {
    return std::hash<T>{}(v);
  }
}

template <class... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t seed = 0;
  (hashCombine(seed, hashOf(fields)), ...);
  return seed;
}

}  // namespace OrvaneCore
