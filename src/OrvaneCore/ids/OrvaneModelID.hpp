// The identifier of a model: an opaque text. Two identifiers are equal when
// their texts are canonically equivalent Unicode; hashing agrees with that.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "OrvaneCore/coding/JSONCoding.hpp"

namespace OrvaneCore {

class OrvaneModelID {
 public:
  OrvaneModelID() = default;
  // A text literal can stand wherever an identifier is expected.
  OrvaneModelID(const char* text) : OrvaneModelID(std::string(text)) {}
  explicit OrvaneModelID(std::string rawValue);

  // "file:" followed by the location's path with "." and ".." resolved
  // (without touching the disk), absolute, with no trailing slash.
  static OrvaneModelID fromFileURL(const std::filesystem::path& location);

  const std::string& rawValue() const { return rawValue_; }
  const std::string& description() const { return rawValue_; }

  bool operator==(const OrvaneModelID& other) const { return comparisonKey() == other.comparisonKey(); }
  std::size_t hash() const { return std::hash<std::string>{}(comparisonKey()); }

 private:
  // The NFC form when it differs from the raw text, else empty.
  const std::string& comparisonKey() const { return normalized_.empty() ? rawValue_ : normalized_; }

  std::string rawValue_;
  std::string normalized_;
};

inline std::ostream& operator<<(std::ostream& os, const OrvaneModelID& id) { return os << id.rawValue(); }

template <class J>
void to_json(J& j, const OrvaneModelID& id) {
  j = id.rawValue();
}
template <class J>
void from_json(const J& j, OrvaneModelID& id) {
  if (!j.is_string()) throw DecodingError::typeMismatch("Expected to decode OrvaneModelID from a string.");
  id = OrvaneModelID(j.template get<std::string>());
}

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::OrvaneModelID> {
  std::size_t operator()(const OrvaneCore::OrvaneModelID& id) const noexcept { return id.hash(); }
};
