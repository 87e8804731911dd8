// Lenient reads of imported JSON: a key whose value has another JSON type
// than the one asked for counts as absent.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ChatKit::ImportJSON {

using JSON = nlohmann::ordered_json;

inline const JSON* valueAt(const JSON& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> stringAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline std::optional<double> numberAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A number without a fractional part; one beyond 64 bits is clamped (it
// is out of every range the readers test).
inline std::optional<std::int64_t> integerAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
  return std::fabs(d) > 9.0e18 ? (d > 0 ? INT64_MAX : INT64_MIN) : static_cast<std::int64_t>(d);
}

inline const JSON* objectAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

inline const JSON* arrayAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

inline bool isArrayOfObjects(const JSON& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j)
    if (!e.is_object()) return false;
  return true;
}

inline const JSON* arrayOfObjectsAt(const JSON& object, const char* key) {
  const JSON* v = valueAt(object, key);
  return v != nullptr && isArrayOfObjects(*v) ? v : nullptr;
}

}  // namespace ChatKit::ImportJSON
