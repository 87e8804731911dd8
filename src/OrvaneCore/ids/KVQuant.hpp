// The element type of an engine's key/value cache and how many bytes one
// cached element takes (used to size the cache for a context length).
#pragma once

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

enum class KVQuant { f16, q8_0, q4_0 };

template <>
struct RawValues<KVQuant> {
  static constexpr std::string_view typeName = "KVQuant";
  static constexpr std::array<std::pair<KVQuant, std::string_view>, 3> table{{
      {KVQuant::f16, "f16"},
      {KVQuant::q8_0, "q8_0"},
      {KVQuant::q4_0, "q4_0"},
  }};
};

inline constexpr std::array<KVQuant, 3> allKVQuants{KVQuant::f16, KVQuant::q8_0, KVQuant::q4_0};

// Quantised blocks hold 32 elements plus a 16-bit scale: 34 and 18 bytes.
constexpr double bytesPerElement(KVQuant q) {
  switch (q) {
    case KVQuant::f16: return 2.0;
    case KVQuant::q8_0: return 34.0 / 32.0;
    case KVQuant::q4_0: return 18.0 / 32.0;
  }
  return 2.0;
}

template <class J>
void to_json(J& j, const KVQuant& e) {
  j = std::string(rawValue(e));
}
template <class J>
void from_json(const J& j, KVQuant& e) {
  e = decodeRawValue<KVQuant>(j);
}

}  // namespace OrvaneCore
