// The version of an engine build: a bare build number ("b4567") or a semantic
// version with an optional build number ("1.2.0+7"), and the mark "bundled-"
// of the build that ships inside the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "OrvaneCore/ids/SemanticVersion.hpp"

namespace OrvaneCore {

struct EngineVersion {
  // The two forms of an engine build's version: a bare build number, or a
  // semantic version with an optional build number. Equality and hashing
  // look only at the members of the case that `kind` names.
  struct Value {
    enum class Kind { build, semantic };
    Kind kind = Kind::build;
    std::int64_t number = 0;                  // build: "b" + number
    SemanticVersion version;                  // semantic
    std::optional<std::int64_t> buildNumber;  // semantic: "+" + number

    static Value build(std::int64_t n) { return {Kind::build, n, {}, {}}; }
    static Value semantic(SemanticVersion v, std::optional<std::int64_t> build = {}) {
      return {Kind::semantic, 0, std::move(v), build};
    }
    bool operator==(const Value& o) const {
      if (kind != o.kind) return false;
      return kind == Kind::build ? number == o.number : version == o.version && buildNumber == o.buildNumber;
    }
  };

  Value value;
  bool isBundled = false;

  EngineVersion() = default;
  EngineVersion(Value v, bool bundled = false) : value(std::move(v)), isBundled(bundled) {}
  static EngineVersion build(std::int64_t number, bool bundled = false) { return {Value::build(number), bundled}; }

  // Nothing when the text is not an engine version.
  static std::optional<EngineVersion> parse(std::string_view text);
  // The folder name of an installed build back to its version (never marked).
  static std::optional<EngineVersion> fromDirectoryName(std::string_view name);

  // "b4567" or "1.2.0+7": the text without the shipped mark.
  std::string versionText() const;
  // versionText with the prefix "bundled-" when isBundled.
  std::string description() const;
  // versionText with every "." replaced by "_": the installed build's folder.
  std::string directoryName() const;
  EngineVersion unmarked() const { return {value, false}; }

  // The shipped mark plays no part in equality, hashing or ordering.
  bool operator==(const EngineVersion& other) const { return value == other.value; }
};

// Build numbers order before every semantic version. Two semantic versions
// that differ only in their build numbers order by those (absent counts as 0),
// so "1.2.0+0" and "1.2.0" are unordered yet unequal.
bool operator<(const EngineVersion& a, const EngineVersion& b);
inline bool operator>(const EngineVersion& a, const EngineVersion& b) { return b < a; }
inline bool operator<=(const EngineVersion& a, const EngineVersion& b) { return !(b < a); }
inline bool operator>=(const EngineVersion& a, const EngineVersion& b) { return !(a < b); }

inline std::ostream& operator<<(std::ostream& os, const EngineVersion& v) { return os << v.description(); }

template <class J>
void to_json(J& j, const EngineVersion& v) {
  j = v.description();
}
template <class J>
void from_json(const J& j, EngineVersion& v) {
  if (!j.is_string()) throw DecodingError::typeMismatch("Expected to decode EngineVersion from a string.");
  const auto& text = j.template get_ref<const typename J::string_t&>();
  auto parsed = EngineVersion::parse(text);
  if (!parsed) throw DecodingError::dataCorrupted("Invalid engine version " + text);
  v = std::move(*parsed);
}

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::EngineVersion::Value> {
  std::size_t operator()(const OrvaneCore::EngineVersion::Value& v) const noexcept;
};

template <>
struct std::hash<OrvaneCore::EngineVersion> {
  std::size_t operator()(const OrvaneCore::EngineVersion& v) const noexcept {
    return std::hash<OrvaneCore::EngineVersion::Value>{}(v.value);
  }
};
