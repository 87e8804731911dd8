// Value hashing for the records that are compared and hashed by value:
// combines the hashes of members, optionals, lists and maps in order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include <jsontext/OrderedMembers.hpp>

namespace MLXHelperCore {

inline std::size_t hashMix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
std::size_t hashOf(const T& v);

template <typename T>
std::size_t hashOf(const std::optional<T>& v) {
  return v ? hashMix(1, hashOf(*v)) : 0;
}

template <typename T>
std::size_t hashOf(const std::vector<T>& v) {
  std::size_t h = v.size();
  for (const auto& e : v) h = hashMix(h, hashOf(e));
  return h;
}

template <typename K, typename V, typename C>
std::size_t hashOf(const std::map<K, V, C>& m) {
  std::size_t h = m.size();
  for (const auto& [k, v] : m) h = hashMix(hashMix(h, hashOf(k)), hashOf(v));
  return h;
}

// JSON members: their order does not count, so the members' hashes are added.
template <typename V>
std::size_t hashOf(const jsontext::OrderedMembers<V>& m) {
  std::size_t sum = 0;
  for (const auto& [k, v] : m) sum += hashMix(hashOf(k), hashOf(v));
  return hashMix(m.size(), sum);
}

template <typename T>
std::size_t hashOf(const T& v) {
  if constexpr (requires { v.hash(); })
    return v.hash();
  else if constexpr (std::is_enum_v<T>)
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  else if constexpr (std::is_floating_point_v<T>)
    return std::hash<T>{}(v == 0 ? T(0) : v);  // 0.0 and -0.0 alike
  else
    return std::hash<T>{}(v);
}

template <typename... Ts>
std::size_t hashValues(const Ts&... vs) {
  std::size_t h = 0;
  ((h = hashMix(h, hashOf(vs))), ...);
  return h;
}

}  // namespace MLXHelperCore

// Declares std::hash<T> in terms of a member function `hash()`.
#define MLXHELPERCORE_STD_HASH(T)                                 \
  template <>                                                     \
  struct std::hash<T> {                                           \
    std::size_t operator()(const T& v) const { return v.hash(); } \
  }
