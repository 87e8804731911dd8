// Hashing of records field by field, in declaration order, so that the hash
// agrees with the records' member-wise equality.
#pragma once

#include "EngineKit/JSONValue.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace EngineKit {

template <class T>
std::size_t hashOf(const T& v);
template <class T>
std::size_t hashOf(const std::optional<T>& v);
template <class T>
std::size_t hashOf(const std::vector<T>& v);
template <class T>
std::size_t hashOf(const std::map<std::string, T>& m);

template <class T>
std::size_t hashOf(const std::optional<T>& v) {
    // An absent value and a present one never share a seed.
    std::size_t seed = v ? 1 : 0;
    if (v) hashCombine(seed, hashOf(*v));
    return seed;
}

template <class T>
std::size_t hashOf(const std::vector<T>& v) {
    std::size_t seed = v.size();
    for (const auto& e : v) hashCombine(seed, hashOf(e));
    return seed;
}

template <class T>
std::size_t hashOf(const std::map<std::string, T>& m) {
    std::size_t seed = m.size();
    for (const auto& [k, e] : m) {
        hashCombine(seed, std::hash<std::string>{}(k));
        hashCombine(seed, hashOf(e));
    }
    return seed;
}

template <class T>
std::size_t hashOf(const T& v) {
    if constexpr (std::is_enum_v<T>) {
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

}  // namespace EngineKit
