// A major.minor.patch version with an optional pre-release label ("2.0.0-rc1"),
// parsed leniently from text ("v1.2" is 1.2.0) and ordered with labels first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "OrvaneCore/coding/JSONCoding.hpp"

namespace OrvaneCore {

struct SemanticVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::optional<std::string> prerelease;

  // Nothing when the text is not a version.
  static std::optional<SemanticVersion> parse(std::string_view text);

  // "1.4.0", "2.0.0-rc1".
  std::string description() const;

  bool operator==(const SemanticVersion&) const = default;
};

// Versions order by major, minor and patch; on a tie a labelled version comes
// before the unlabelled one, and two labels compare with digit runs read as
// numbers ("rc2" before "rc10").
bool operator<(const SemanticVersion& a, const SemanticVersion& b);
inline bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
inline bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
inline bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }

inline std::ostream& operator<<(std::ostream& os, const SemanticVersion& v) { return os << v.description(); }

namespace versioning {
// A decimal integer as the standard integer reader takes it: an optional
// sign, one or more ASCII digits, within 64 bits; negative values refused.
std::optional<std::int64_t> parseNonNegative(std::string_view text);
// -1, 0 or 1: texts compared by code point, digit runs by numeric value.
int compareNumeric(std::string_view a, std::string_view b);
}  // namespace versioning

template <class J>
void to_json(J& j, const SemanticVersion& v) {
  j = v.description();
}
template <class J>
void from_json(const J& j, SemanticVersion& v) {
  if (!j.is_string()) throw DecodingError::typeMismatch("Expected to decode SemanticVersion from a string.");
  const auto& text = j.template get_ref<const typename J::string_t&>();
  auto parsed = SemanticVersion::parse(text);
  if (!parsed) throw DecodingError::dataCorrupted("Invalid version " + text);
  v = std::move(*parsed);
}

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::SemanticVersion> {
  std::size_t operator()(const OrvaneCore::SemanticVersion& v) const noexcept;
};
